/*
 * Checks credentials that come from running the program a profile names in credential_process. The
 * plain tests cover the two steps that need no process, splitting the command line into words and
 * reading the JSON answer. The fixture tests then write real shell scripts and start them: most go
 * through the config file and resolve, while those that cancel spawn run_credential_process on the
 * fixture's executor, so that the test thread stays free to act during the run. The last test also
 * follows a helper process by its pid, which the script hands over in a file.
 */
#include "aws/credentials/process_provider.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace ombrel::aws::test {
namespace {

TEST(SplitCommandLine, SplitsWordsLikeAPosixShellWithoutRunningOne) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"prog", {"prog"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      {"\"/opt/my tools/prog\" --profile x", {"/opt/my tools/prog", "--profile", "x"}},
      {"'/opt/my tools/prog' 'a \"b\"'", {"/opt/my tools/prog", "a \"b\""}},
      {"prog a;b ; rm -rf x", {"prog", "a;b", ";", "rm", "-rf", "x"}},
      {"prog $(whoami) `id` | cat > out", {"prog", "$(whoami)", "`id`", "|", "cat", ">", "out"}},
      {R"(prog "a \"q\" \$HOME \\ \n")", {"prog", R"(a "q" $HOME \ \n)"}},
      {R"(prog a\ b \"c)", {"prog", "a b", "\"c"}},
      {"prog ''", {"prog", ""}},
      {"pre\"fix mid\"dle", {"prefix middle"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto words = split_command_line(c.line);
    ASSERT_TRUE(words) << c.line << ": " << words.error();
    EXPECT_EQ(*words, c.words) << c.line;
  }
  // Input that stops in the middle of a quote or after a lone backslash is refused instead of
  // being completed by guesswork.
  EXPECT_EQ(split_command_line("prog 'open").error(), "unclosed single quote");
  EXPECT_EQ(split_command_line("prog \"open").error(), "unclosed double quote");
  EXPECT_EQ(split_command_line("prog \\").error(), "trailing backslash");
}

TEST(ProcessOutput, ReadsVersionOneDocuments) {
  auto full = parse_process_output(
      R"({"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "S", "SessionToken": "T",
          "Expiration": "2030-01-02T03:04:05Z"})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->access_key_id, "AKID");
  EXPECT_EQ(full->session_token, "T");
  ASSERT_TRUE(full->expiration);
  // 2030-01-01T00:00:00Z is 1893456000; one day adds 86400 and 03:04:05 adds 11045, which makes
  // 1893553445.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(full->expiration->time_since_epoch()).count(),
            1893553445);
  EXPECT_EQ(full->provider_name, "CredentialProcess");

  // Session token and expiry are optional, and must stay unset when absent so that callers can
  // tell them from empty values.
  auto without_expiry = parse_process_output(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})");
  ASSERT_TRUE(without_expiry);
  EXPECT_FALSE(without_expiry->expiration);
  EXPECT_FALSE(without_expiry->session_token);

  struct Bad {
    std::string output, error;
  };
  // Version has to be the number 1, so a missing one, 2 and the string "1" share one message. An
  // Expiration that is present but unreadable fails the whole document, unlike an absent one. The
  // last row nests 100000 arrays, which must end in an error at the depth limit and not exhaust
  // the stack.
  const Bad bad[] = {
      {"not json", "is not a JSON object"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"S"})", "must have \"Version\": 1"},
      {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"S"})", "must have \"Version\": 1"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"S"})", "must have \"Version\": 1"},
      {R"({"Version":1,"AccessKeyId":"A"})", "did not include AccessKeyId and SecretAccessKey"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"tomorrow"})", "unreadable Expiration"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "output nests deeper than 128 levels"},
  };
  for (const auto& b : bad) {
    auto result = parse_process_output(b.output);
    ASSERT_FALSE(result) << b.output;
    EXPECT_TRUE(result.error().message.starts_with("failed to load credentials: credential_process"));
    EXPECT_NE(result.error().message.find(b.error), std::string::npos) << result.error().message;
  }
}

class CredentialProcessTest : public CredentialsTest {
 protected:
  // The script is started directly, so it needs both the #! line, which tells the kernel the
  // interpreter, and the owner's execute permission.
  std::filesystem::path script(const std::string& relative, const std::string& body) {
    auto path = write(relative, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  }
};

TEST_F(CredentialProcessTest, RunsTheProgramAtAQuotedPathWithSpaces) {
  // The script puts its first argument into the key id, so AKID-arg-one shows that the quoted path
  // stayed one word and the argument arrived separately. The line on standard error would spoil
  // the JSON if the two streams were mixed.
  auto program = script("my tools/creds.sh",
                        "printf '{\"Version\":1,\"AccessKeyId\":\"AKID-%s\",\"SecretAccessKey\":\"S\","
                        "\"SessionToken\":\"T\",\"Expiration\":\"2030-01-01T00:00:00Z\"}' \"$1\"\n"
                        "echo 'secret diagnostics' >&2\n");
  write_config(fmt::format("[profile p]\ncredential_process = \"{}\" arg-one\n", program.string()));
  auto result = resolve("p");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "AKID-arg-one");
  EXPECT_EQ(result->session_token, "T");
  EXPECT_EQ(result->provider_name, "CredentialProcess");
}

TEST_F(CredentialProcessTest, ShellSyntaxIsPassedAsPlainArguments) {
  auto marker = home() / "marker";
  auto program = script("echo-args.sh",
                        "printf '{\"Version\":1,\"AccessKeyId\":\"%s|%s|%s\",\"SecretAccessKey\":\"S\"}' "
                        "\"$1\" \"$2\" \"$3\"\n");
  // The arguments are a;touch, the marker path, $(touch, and the marker path with a closing
  // bracket. The script prints the first three, joined by bars.
  write_config(fmt::format("[profile p]\ncredential_process = {} a;touch {} $(touch {})\n", program.string(),
                           marker.string(), marker.string()));
  auto result = resolve("p");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, fmt::format("a;touch|{}|$(touch", marker.string()));
  // Had a shell read the line, either the semicolon or the substitution would have created the
  // marker.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CredentialProcessTest, FailuresAreCredentialsErrorsWithoutTheProgramsOutput) {
  struct Case {
    std::string body, error;
  };
  // The three ways to fail are a non-zero exit, a normal exit with an unusable answer, and death
  // by a signal. In the last, $$ is the script's own pid, so it kills itself.
  const Case cases[] = {
      {"echo 'SECRET-IN-STDERR' >&2\nexit 3\n", "exited with status 3"},
      {"echo 'not json SECRET-IN-STDOUT'\n", "output is not a JSON object"},
      {"kill -9 $$\n", "was ended by a signal"},
  };
  for (const auto& c : cases) {
    // Script and profile keep their names from round to round, so resolve must not reuse anything
    // from the round before.
    auto program = script("failing.sh", c.body);
    write_config(fmt::format("[profile p]\ncredential_process = {}\n", program.string()));
    auto result = resolve("p");
    ASSERT_FALSE(result) << c.body;
    EXPECT_TRUE(result.error().message.starts_with("failed to load credentials: credential_process"));
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    // Either stream may carry keys, so the message may give the kind of failure but must not quote
    // the output.
    EXPECT_EQ(result.error().message.find("SECRET"), std::string::npos) << result.error().message;
  }
}

TEST_F(CredentialProcessTest, MissingProgramIsACredentialsError) {
  write_config("[profile p]\ncredential_process = /nonexistent/program --flag\n");
  auto result = resolve("p");
  ASSERT_FALSE(result);
  // The message names the program alone: "could not run" follows the path directly, without
  // --flag.
  EXPECT_NE(result.error().message.find("credential_process /nonexistent/program could not run"), std::string::npos)
      << result.error().message;
}

TEST_F(CredentialProcessTest, StaticKeysInTheProfileComeBeforeTheProcess) {
  // The program does not exist, so a successful result can only come from the static keys. The
  // same profile is headed [profile p] in the config file and [p] in the credentials file.
  write_config("[profile p]\ncredential_process = /nonexistent/program\n");
  write_credentials("[p]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = s\n");
  auto result = resolve("p");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "AKIDSTATIC");
}

TEST_F(CredentialProcessTest, CancellingKillsTheProgram) {
  // With exec the shell becomes the sleep itself, so there is a single process to kill and no
  // child of the script.
  auto program = script("slow.sh", "exec sleep 30\n");
  support::CancellationToken cancel;
  auto started = std::chrono::steady_clock::now();
  auto future = boost::asio::co_spawn(runtime_.executor(), run_credential_process(program.string(), cancel),
                                      boost::asio::use_future);
  // Gives the script time to start, so that the cancellation meets a running program.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel.cancel();
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("could not run: cancelled"), std::string::npos) << result.error().message;
  // The sleep lasts 30 seconds, so finishing within 10 shows that the call did not wait for the
  // program's natural end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Whether the process is gone (or only a zombie nobody reaps), waiting up to a few seconds.
bool ends_soon(pid_t pid) {
  // 100 tries with pauses of 50 ms make about five seconds.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Once a process has been reaped its stat file is gone and nothing can be read.
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself hold brackets or spaces, so
    // only the last bracket is a reliable mark. In "42 (a) b) Z 1" the state Z stands two
    // characters after it.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The script runs at the same time as this loop, and its shell creates the file before echo fills
// it, so a missing or empty file means trying again. After about five seconds the result is 0,
// which the caller must treat as failure.
pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// A helper the program leaves in the background keeps its standard output open for ever. Neither
// the answer nor a cancellation waits for it, and it does not outlive the call.
TEST_F(CredentialProcessTest, ABackgroundHelperHoldingTheOutputNeitherDelaysNorOutlivesTheCall) {
  struct Case {
    std::string name;
    std::string tail;  // after the helper is started
    bool cancel;
  };
  const Case cases[] = {
      {"answered", "echo '{\"Version\":1,\"AccessKeyId\":\"AKID-BG\",\"SecretAccessKey\":\"S\"}'\n", false},
      {"cancelled", "exec sleep 600\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid_file = home() / ("helper-" + c.name);
    // The helper inherits the script's standard output, so that pipe does not reach its end while
    // the helper lives. Its pid, $!, goes to a file because standard output is reserved for the
    // answer.
    auto program = script("with-helper.sh", "sleep 600 &\necho $! > '" + pid_file.string() + "'\n" + c.tail);
    support::CancellationToken cancel;
    auto future = boost::asio::co_spawn(runtime_.executor(), run_credential_process(program.string(), cancel),
                                        boost::asio::use_future);
    // Waiting for the pid guarantees that the helper is already running before the cancellation is
    // sent.
    auto helper = read_pid(pid_file);
    ASSERT_GT(helper, 0);
    if (c.cancel) cancel.cancel();
    auto result = future.get();
    if (c.cancel) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find("could not run: cancelled"), std::string::npos) << result.error().message;
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->access_key_id, "AKID-BG");
    }
    // The helper would sleep for 600 seconds, so an end within about five means that the call
    // brought it down.
    EXPECT_TRUE(ends_soon(helper));
  }
}

}  // namespace
}  // namespace ombrel::aws::test
