// The dispatcher's table against the bridge contract file that the page's
// test double also reads: same commands, same arguments in the same order
// with the same types, same place to run.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "shell/command_table.h"

namespace vorlind::shell {
namespace {

Json contract() {
  std::ifstream in(std::string(VORLIND_SOURCE_DIR) + "/tests/contract/ipc-contract.json");
  return Json::parse(in);
}

TEST(CommandContractTest, TableMatchesTheContractFile) {
  Json commands = contract()["commands"];
  ASSERT_EQ(commands.size(), 19u);
  ASSERT_EQ(command_table().size(), 19u);
  std::set<std::string> seen;
  for (const CommandSpec& spec : command_table()) {
    std::string name(spec.name);
    EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    ASSERT_TRUE(commands.contains(name)) << name << " is not in the contract";
    const Json& expected = commands[name];
    EXPECT_EQ(expected["runs"], spec.runs == CommandRuns::Task ? "task" : "inline") << name;
    const Json& args = expected["args"];
    ASSERT_EQ(args.size(), spec.args.size()) << name;
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      EXPECT_EQ(args[i]["key"], std::string(spec.args[i].key)) << name << " argument " << i;
      EXPECT_EQ(args[i]["type"], std::string(contract_type_name(spec.args[i].type))) << name << " " << spec.args[i].key;
      EXPECT_EQ(args[i].value("optional", false), spec.args[i].optional) << name << " " << spec.args[i].key;
    }
    EXPECT_EQ(find_command(name), &spec);
  }
}

}  // namespace
}  // namespace vorlind::shell
