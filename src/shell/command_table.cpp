/*
 * Holds the static table of the page's commands. Each entry pairs a name with its argument specs,
 * where it runs, and a runner that reads the extracted arguments by spec index and calls the
 * command body. The indices each runner uses must match the order of its spec list, because
 * ExtractedArgs stores values at spec positions. command_table exposes the whole table, and
 * find_command looks one entry up by name.
 */
#include "shell/command_table.h"

#include <array>

namespace vorlind::shell {
namespace {

using T = ArgType;
// Names the third ArgSpec field at each use, so optional arguments read as such in the table.
constexpr bool kOptional = true;

// Indices 0 to 7 follow the order of create_key's spec below; reordering that spec without these
// calls would make std::get throw or read the wrong argument.
CommandResult run_create_key(const CommandContext& context, ExtractedArgs& args) {
  CreateKeyArgs request;
  request.name = args.take_string(0);
  request.require_hello = args.boolean(1);
  request.require_pin = args.boolean(2);
  // An absent PIN stays nullopt rather than an empty buffer, so create_key can tell "no PIN sent"
  // from an empty one.
  request.pin = args.take_optional_secret(3);
  request.algorithm = args.take_optional_string(4);
  request.hosts = args.take_string_list(5);
  request.strict_destination = args.optional_boolean(6);
  request.policy_pin = args.take_optional_secret(7);
  return create_key(context, std::move(request));
}

// Reading the logs and drawing client icons read files of any size and run
// as tasks, so that a flood of them never holds up the main thread (and the
// PIN prompt it shows).
const std::vector<CommandSpec>& table() {
  // The function-local static is built once, on the first call, and C++ makes that initialization
  // thread-safe; the span and pointers handed out refer to it for the rest of the program.
  static const std::vector<CommandSpec> commands = {
      {"platform_info", {}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs&) { return platform_info(c); }},
      {"list_keys", {}, CommandRuns::Inline, [](const CommandContext& c, ExtractedArgs&) { return list_keys(c); }},
      {"create_key",
       {{"name", T::String},
        {"requireHello", T::Boolean},
        {"requirePin", T::Boolean},
        {"pin", T::Secret, kOptional},
        {"algorithm", T::String, kOptional},
        {"hosts", T::StringList, kOptional},  // absent: no hosts
        {"strictDestination", T::Boolean, kOptional},
        {"policyPin", T::Secret, kOptional}},
       CommandRuns::Task, run_create_key},
      {"delete_key", {{"id", T::String}, {"policyPin", T::Secret, kOptional}}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs& a) {
         // C++ leaves the order of argument evaluation unspecified, but each take reads a
         // different index, so the order does not change the result.
         return delete_key(c, a.take_string(0), a.take_optional_secret(1));
       }},
      {"set_require_hello",
       {{"id", T::String}, {"require", T::Boolean}, {"policyPin", T::Secret, kOptional}},
       CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs& a) {
         return set_require_hello(c, a.take_string(0), a.boolean(1), a.take_optional_secret(2));
       }},
      {"submit_pin", {{"id", T::U64}, {"pin", T::Secret, kOptional}}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs& a) { return submit_pin(c, a.number(0), a.take_optional_secret(1)); }},
      {"submit_presence", {{"id", T::U64}, {"approved", T::Boolean}}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs& a) { return submit_presence(c, a.number(0), a.boolean(1)); }},
      {"configure_ssh", {}, CommandRuns::Task,
       [](const CommandContext& c, ExtractedArgs&) { return configure_ssh(c); }},
      {"sync_ssh_config", {}, CommandRuns::Task,
       [](const CommandContext& c, ExtractedArgs&) { return sync_ssh_config(c); }},
      {"get_activity", {{"limit", T::Usize}}, CommandRuns::Task,
       [](const CommandContext& c, ExtractedArgs& a) {
         // The cast cannot narrow, because Usize extraction refused any value above size_t's
         // maximum.
         return get_activity(c, static_cast<std::size_t>(a.number(0)));
       }},
      {"get_connections", {{"limit", T::Usize}}, CommandRuns::Task,
       [](const CommandContext& c, ExtractedArgs& a) {
         return get_connections(c, static_cast<std::size_t>(a.number(0)));
       }},
      {"get_client_icon", {{"path", T::String, kOptional}, {"name", T::String}}, CommandRuns::Task,
       [](const CommandContext& c, ExtractedArgs& a) {
         // The optional path comes first in the spec, so index 0 may be nullopt while the required
         // name at index 1 is always present.
         return get_client_icon(c, a.take_optional_string(0), a.take_string(1));
       }},
      {"clear_activity", {}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs&) { return clear_activity(c); }},
      {"agent_status", {}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs&) { return agent_status(c); }},
      {"policy_state", {}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs&) { return policy_state(c); }},
      {"seal_legacy_policy", {{"policyPin", T::Secret, kOptional}}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs& a) { return seal_legacy_policy(c, a.take_optional_secret(0)); }},
      {"set_policy_pin", {{"pin", T::Secret}}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs& a) { return set_policy_pin(c, a.take_secret(0)); }},
      {"retry_policy_state", {}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs&) { return retry_policy_state(c); }},
      {"discard_quarantined_policy", {{"policyPin", T::Secret, kOptional}}, CommandRuns::Inline,
       [](const CommandContext& c, ExtractedArgs& a) {
         return discard_quarantined_policy(c, a.take_optional_secret(0));
       }},
  };
  return commands;
}

}  // namespace

// The span views the static vector and stays valid for the whole program.
std::span<const CommandSpec> command_table() { return table(); }

// A linear scan that returns the first entry whose name matches, with no case folding or trimming,
// so "List_keys" is not found.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace vorlind::shell
