// create_key: runs as a task on its own runtime thread (it may wait for the
// folder picker and for the TPM). Nothing changes before the guarded store
// call; the PIN arguments and the request's PIN copy are secret buffers,
// wiped whenever the command ends.
#include <string_view>

#include "shell/commands.h"
#include "shell/host_key_pinning.h"
#include "shell/policy_guard.h"
#include "shell/reply_records.h"
#include "store/tpm_key_store.h"

namespace vorlind::shell {
namespace {

// Names compared exactly; absent or empty means none given.
Result<KeyAlgorithm, std::string> algorithm_code(const std::optional<std::string>& name) {
  if (!name || name->empty()) return KeyAlgorithm::Unspecified;
  if (*name == "ecdsa-p256") return KeyAlgorithm::EcdsaP256;
  if (*name == "ed25519") return KeyAlgorithm::Ed25519;
  if (*name == "rsa-2048") return KeyAlgorithm::Rsa2048;
  return unexpected("unknown algorithm \"" + *name + "\"");
}

}  // namespace

CommandResult create_key(const CommandContext& context, CreateKeyArgs args) {
  auto algorithm = algorithm_code(args.algorithm);
  if (!algorithm) return unexpected(std::move(algorithm).error());

  CreateKeyRequest request;
  request.strict_destination = args.strict_destination.value_or(false);
  if (auto usable = check_typed_hosts(args.hosts, request.strict_destination); !usable) {
    return unexpected(std::move(usable).error());
  }
  request.hosts = normalize_host_patterns(args.hosts);
  args.hosts.clear();
  if (request.strict_destination) {
    if (request.hosts.empty()) {
      return unexpected(std::string("strict destination enforcement requires at least one host"));
    }
    // No lock is held here: the picker may stay open for as long as the user likes.
    auto pinned = pin_known_host_keys(*context.app, request.hosts);
    if (!pinned) return unexpected(std::move(pinned).error());
    request.pinned_host_keys = std::move(pinned).value();
  }
  if (args.pin) request.pin.emplace(args.pin->bytes());
  request.require_hello = args.require_hello;
  request.require_pin = args.require_pin;
  request.algorithm = *algorithm;

  // The name goes to the store untrimmed; the store trims and checks it.
  return run_policy_guarded(*context.state, std::move(args.policy_pin), PolicyPinStep::Required,
                            [&](KeyStore& store) -> CommandResult {
                              auto created = store.create_key(args.name, request);
                              if (!created) return unexpected(format_store_error(created.error()));
                              return serialize_key_info(key_info_from_meta(std::move(created).value()));
                            });
}

}  // namespace vorlind::shell
