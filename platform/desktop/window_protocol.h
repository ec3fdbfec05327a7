#pragma once
// What the program and its window's process say to each other over their
// WindowLink. The window's process is a thin host: it shows the window and
// the page, hands every message of the page to the program unread, and does
// what the program asks (load an asset's answer, run a script, show, hide).
// Everything the page may ask for is decided in the program.
//
// Program to window:
//   open      {start}                    first frame: the window, its page
//   asset     {id, status, type, policy?} body: the asset's bytes
//   reply     {id}                       body: the reply text for the page
//   evaluate  {id}                       body: a script to run in the page
//   load      {uri}                      a new page, after the last one's
//                                        process ended
//   show, present, hide, drag, quit
//   pick      {id, title, start?}        a folder picker
// Window to program:
//   ready     {closed, why?}             the page's process is (not) closed
//   asset     {id}                       body: the requested URI
//   message   {id, local}                body: the page's message, as sent
//   committed                            a new document replaced the page
//   uri       {uri}                      where the page is (its view)
//   evaluated {id}
//   showed                               a show or present was carried out
//   window    {event}                    close-requested, focused,
//                                        unfocused, shown, hidden, destroyed
//   picked    {id, folder?}
//   page-ended                           the page's process died; the
//                                        window waits for "load"
//   ended     {why, reshow?}             the window is gone; the process
//                                        ends after this frame
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/desktop_config.h"

namespace vorlind::desktop::window_protocol {

using Json = nlohmann::ordered_json;

// How the window's process starts: sent in the "open" frame.
struct WindowStart {
  std::string identifier;   // names the page's data folders
  WindowConfig window;
  std::string uri;          // where the page starts (app://localhost/...)
  std::string bridge_script;
  // The folder of the page process's libraries (empty: none).
  std::string extensions;
  bool show = false;
  bool present = false;
};

Json to_json(const WindowStart& start);
// Nothing when the frame does not describe a window.
std::optional<WindowStart> window_start_from(const Json& header);

// Why a window's process ended (the "ended" frame's "why").
inline constexpr std::string_view kEndedDestroyed = "destroyed";  // its X window was destroyed
inline constexpr std::string_view kEndedQuit = "quit";            // asked to
inline constexpr std::string_view kEndedVanished = "vanished";    // gone as it was to be shown

}  // namespace vorlind::desktop::window_protocol
