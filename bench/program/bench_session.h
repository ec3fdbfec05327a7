#pragma once
// What the program benches share: the program they run (the build's or an
// earlier build's, readable by the page driver) and the keys they sign with.
#include <string>

#include "tests/program/program_session.h"

namespace vorlind::bench {

// The build's program, or `program` when one is named (an earlier build):
// the session appends the build's path, so a shell runs the other instead.
testing::ProgramSessionOptions bench_session_options(const std::string& program);

// Sets the policy PIN and makes `count` keys named `prefix`0, `prefix`1, ...
// with `pin`, then writes the first key's public line to <home>/key.pub and a
// message to sign to <home>/message.txt. False when a key cannot be made.
bool make_bench_keys(testing::ProgramSession& session, const std::string& policy_pin, const std::string& pin,
                     const std::string& prefix, int count);

}  // namespace vorlind::bench
