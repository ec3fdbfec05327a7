#include "shell/activity_interest.h"

#include "agent/agent_records.h"
#include "shell/activity_files.h"

namespace vorlind::shell {

int activity_event_interest(std::string_view payload) {
  if (!written_with_kind(payload, "sign")) return kRoutineActivity;
  // "result" is the entry's last member. Its name with the quotation marks
  // around it can only stand outside a string (inside one every quotation
  // mark is escaped), so this is where its value starts.
  constexpr std::string_view kResult = R"(,"result":")";
  const std::size_t at = payload.find(kResult);
  if (at == std::string_view::npos) return kRoutineActivity;
  const std::string_view rest = payload.substr(at + kResult.size());
  for (std::string_view outcome : {activity_result::kRequested, activity_result::kOk, activity_result::kDenied}) {
    if (rest.size() == outcome.size() + 2 && rest.starts_with(outcome) && rest.ends_with("\"}")) {
      return kSignatureActivity;
    }
  }
  // A signature that failed: "error: " and the store's text.
  return rest.starts_with("error: ") ? kSignatureActivity : kRoutineActivity;
}

}  // namespace vorlind::shell
