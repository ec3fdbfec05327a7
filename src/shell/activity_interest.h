#pragma once
// How much an "activity" event matters to the page it is sent to, for the
// queue of events on their way there (which drops the least interesting
// first when too many wait). The page reads the logs again for every event
// it shows, so a dropped event loses nothing while a later one arrives; yet
// the events of a signature that reached the user (its prompt, then its
// outcome) come at the user's pace and are kept before those that any client
// can cause at will and in any number: connections refused, and sign
// requests refused before a prompt (an unknown key, a destination not
// allowed, a prompt already open, the cooldown, a client without a process).
#include <string_view>

namespace vorlind::shell {

inline constexpr int kRoutineActivity = 0;
inline constexpr int kSignatureActivity = 1;

// The interest of an "activity" event from its payload: the entry's JSON
// text as the recorder writes it. Anything else is routine.
int activity_event_interest(std::string_view payload);

}  // namespace vorlind::shell
