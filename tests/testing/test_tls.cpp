/*
 * Makes a CA and a server certificate by running the openssl program once for each step. The
 * constructor writes a configuration file, then creates the CA's key and self-signed certificate,
 * the server's key and signing request, and last the signed server certificate. The order matters
 * because each step reads files that earlier ones left in the folder. The steps share one error
 * file, and the first step that fails ends construction with an exception.
 */
#include "testing/test_tls.hpp"

#include "testing/paths.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ombrel::testing {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Our own configuration, so the system's openssl.cnf adds nothing to the certificates.
constexpr const char* kConfig = R"(
[req]
distinguished_name = dn
prompt = no

[dn]
CN = Ombrel test

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
)";

// Runs openssl with these arguments (no shell); its error output goes to `errors` and is thrown
// back when it fails.
void openssl(std::vector<std::string> args, const std::filesystem::path& errors) {
  // The program's path becomes argv[0], as is customary, which moves the subcommand to args[1],
  // where the error messages below take it from.
  args.insert(args.begin(), kOpenssl);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Truncating on open leaves only the current step's complaint in the shared file.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, kOpenssl, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string what = "openssl " + args[1];
  // posix_spawn returns its error number, so the message is built from that value and not from
  // errno.
  if (spawned != 0) throw std::runtime_error("cannot run " + what + ": " + std::strerror(spawned));

  int status = 0;
  // A signal can interrupt the wait before the child has ended; EINTR therefore only repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + what + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::string complaint = read_file(errors);
  // A step that exits with status 1 and prints nothing gives, for example, "openssl req failed: no
  // message".
  if (complaint.empty()) complaint = WIFSIGNALED(status) ? "killed by a signal" : "no message";
  throw std::runtime_error(what + " failed: " + complaint);
}

void ec_key(const std::filesystem::path& key, const std::filesystem::path& errors) {
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key.string()}, errors);
}

}  // namespace

TestTls::TestTls(const std::filesystem::path& folder)
    : ca_file_(folder / "ca.pem"), cert_file_(folder / "server.pem"), key_file_(folder / "server.key") {
  std::filesystem::create_directories(folder);
  auto config = folder / "openssl.cnf";
  auto errors = folder / "openssl.err";
  auto ca_key = folder / "ca.key";
  auto request = folder / "server.csr";
  {
    // The inner scope closes the stream, so the configuration is flushed to disk before openssl
    // reads it.
    std::ofstream out(config);
    out << kConfig;
    if (!out) throw std::runtime_error("cannot write " + config.string());
  }

  ec_key(ca_key, errors);
  openssl({"req", "-x509", "-new", "-config", config.string(), "-extensions", "ca_ext", "-key", ca_key.string(),
           "-subj", "/CN=Ombrel test CA", "-days", "2", "-out", ca_file_.string()},
          errors);

  ec_key(key_file_, errors);
  openssl({"req", "-new", "-config", config.string(), "-key", key_file_.string(), "-subj", "/CN=127.0.0.1", "-out",
           request.string()},
          errors);
  openssl({"x509", "-req", "-in", request.string(), "-CA", ca_file_.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-CAserial", (folder / "ca.srl").string(), "-extfile", config.string(), "-extensions",
           "server_ext", "-days", "2", "-out", cert_file_.string()},
          errors);
}

}  // namespace ombrel::testing
