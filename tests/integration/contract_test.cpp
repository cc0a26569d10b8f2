// The page's command wrappers against the core: every wrapper's argument object, built by the real
// wrapper code (ui/tests/contract/wrapper-calls.test.ts writes them as JSON lines), goes through
// ombrel-cmd, and none may be refused for its arguments or for naming no command. Other failures
// (no connection, a subsystem not built yet) are expected: the data folder is new and has no
// connection, and nothing answers on the loopback endpoint the calls name.
#include "command_runner.hpp"

#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using ombrel::testing::CommandRunner;
using ombrel::testing::TempDir;

namespace {

// The wrapper calls, produced by the page's own code.
std::vector<json> wrapper_calls(const TempDir& dir) {
  const auto ui = ombrel::testing::source_dir() / "ui";
  const auto vitest = ui / "node_modules" / ".bin" / "vitest";
  if (!std::filesystem::exists(vitest)) {
    ADD_FAILURE() << "no " << vitest << ": run `npm ci` in ui/ first";
    return {};
  }
  const auto out = dir / "calls.jsonl";
  const auto log = dir / "vitest.log";
  const std::string command = "cd '" + ui.string() + "' && OMBREL_WRAPPER_CALLS='" + out.string() + "' timeout 180 '" +
                              vitest.string() + "' run tests/contract/wrapper-calls.test.ts >'" + log.string() +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << ombrel::testing::read_file(log);
  std::vector<json> calls;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
  return calls;
}


// Why an answer breaks the contract, or empty when it does not.
std::string contract_fault(const json& answer) {
  if (!answer.contains("err") || !answer["err"].is_string()) return {};
  const auto text = answer["err"].get<std::string>();
  if (text.starts_with("invalid args") || text.ends_with(" not found")) return text;
  return {};
}

bool ends_the_runner(const std::string& command) { return command == "quit_app" || command == "leave_app"; }

}  // namespace

TEST(WrapperContract, EveryWrapperArgumentObjectIsTakenByTheCore) {
  TempDir dir;
  const std::vector<json> calls = wrapper_calls(dir);
  ASSERT_GE(calls.size(), 50u) << "the exporter listed too few calls";
  ombrel::testing::isolate_from_the_machine(dir.path());
  const auto data = dir / "data";

  std::vector<std::string> faults;
  std::set<std::string> commands;
  {
    CommandRunner runner(data);
    for (const auto& call : calls) {
      const std::string command = call["cmd"].get<std::string>();
      if (ends_the_runner(command)) continue;
      commands.insert(command);
      try {
        const json answer = runner.call(command, call.value("args", json::object()));
        if (auto fault = contract_fault(answer); !fault.empty()) faults.push_back(call.dump() + " -> " + fault);
      } catch (const std::exception& e) {
        faults.push_back(call.dump() + " -> " + e.what());
        break;  // the runner is gone or stuck
      }
    }
    EXPECT_EQ(runner.finish(), 0);
  }
  // The calls that end the program, each in a runner of its own: any answer line before the exit.
  for (const auto& call : calls) {
    const std::string command = call["cmd"].get<std::string>();
    if (!ends_the_runner(command)) continue;
    commands.insert(command);
    CommandRunner runner(data);
    runner.send_line(call.dump());
    bool exited = false;
    while (auto line = runner.next_line(std::chrono::seconds(30))) {
      if (line->contains("exit")) exited = true;
      if (auto fault = contract_fault(*line); !fault.empty()) faults.push_back(call.dump() + " -> " + fault);
    }
    EXPECT_TRUE(exited) << call.dump();
    runner.finish();
  }

  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const auto& fault : faults) all += fault + "\n";
    return all;
  }();
  EXPECT_GE(commands.size(), 45u);
}
