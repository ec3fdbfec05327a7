/*
 * Builds the activity events the agent hands to the shell, and the one line that tells the user
 * what a sign request is for. Client names, user, service and namespace texts pass through
 * sanitize_display_text before they are shown.
 */
#include "agent/agent_records.h"

#include "agent/client_naming.h"

namespace vorlind {

ActivityEvent new_activity_event(std::string kind, const ClientIdentity& client, std::string result,
                                 std::optional<std::string> key_id, std::optional<std::string> key_name) {
  ActivityEvent event;
  event.kind = std::move(kind);
  std::optional<std::string> requester_name;
  // A requester with a display name wins; otherwise the event names the executable's file name.
  if (client.requester) requester_name = client_display_name(*client.requester);
  event.client = requester_name ? std::move(*requester_name) : executable_file_name(client.executable);
  event.result = std::move(result);
  event.key_id = std::move(key_id);
  event.key_name = std::move(key_name);
  event.client_path = client_display_path(client);
  if (client.executable) event.client_executable = sanitize_display_text(*client.executable);
  // A pid of 0 leaves client_pid absent rather than recording 0.
  if (client.pid != 0) event.client_pid = client.pid;
  return event;
}

std::string describe_sign_request(const SignDataInfo& request) {
  if (const auto* auth = std::get_if<SignDataInfo::UserAuth>(&request.kind)) {
    std::string line = "SSH authentication for user \"" + sanitize_display_text(auth->user) + "\" (" +
                       sanitize_display_text(auth->service) + ", session " + auth->session + ")";
    if (auth->destination) line += ", verified host key " + *auth->destination;
    return line;
  }
  if (const auto* sig = std::get_if<SignDataInfo::SshSig>(&request.kind)) {
    std::string line = "SSH file/data signature";
    if (sig->sig_namespace) line += " in namespace \"" + sanitize_display_text(*sig->sig_namespace) + "\"";
    return line;
  }
  // Only the Unrecognized alternative reaches this line.
  return "unrecognized data (destination cannot be verified)";
}

}  // namespace vorlind
