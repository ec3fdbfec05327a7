// One program per desktop session: a second start hands over to the running
// one, which shows its window, and ends with 0 before it has opened the key
// store. Without a session bus there is no handover and a start runs as
// always.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/program/program_session.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPolicyPin[] = "policy-pin-1";
const std::string kHandedOver = "vorlind: already running in this session; its window is shown\n";

TEST(SingleInstanceTest, ASecondStartShowsTheFirstsWindowAndEnds) {
  ProgramSession session;
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
  auto set = session.harness({"set-policy-pin", kPolicyPin});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  auto created = session.harness({"create", "--policy-pin", kPolicyPin, "--name", "laptop", "--pin", "4321"});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  ASSERT_TRUE(session.start()) << session.stderr_text();
  auto window = session.main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(request_window_close(session.desktop()->display(), *window));
  ASSERT_TRUE(session.wait_window_viewable(*window, false));

  // The second start is given a TPM it cannot reach: had it opened the key
  // store, it would have failed with 101.
  auto second = session.run_to_end({{"VORLIND_TCTI", "swtpm:host=127.0.0.1,port=1"}});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, program_start_lines() + kHandedOver);
  EXPECT_TRUE(session.wait_window_viewable(*window, true)) << session.stderr_text();

  // The first serves on, the same keys.
  EXPECT_TRUE(session.running());
  auto listed = session.ssh_add({"-L"});
  EXPECT_EQ(listed.out, created["result"]["public_key"].get<std::string>() + "\n") << listed.err;
  EXPECT_EQ(session.main_window(), window);
}

// Something holds the program's name on the session bus and answers
// nothing (a copy stuck elsewhere): a start says so and ends, touching
// nothing.
TEST(SingleInstanceTest, ANameHolderThatDoesNotAnswerIsReported) {
  ProgramSession session;
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
  GError* error = nullptr;
  GDBusConnection* holder = g_dbus_connection_new_for_address_sync(
      session.desktop()->bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(holder) << error->message;
  GVariant* owned = g_dbus_connection_call_sync(holder, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "io.vorlind.agent", 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_TRUE(owned);
  g_variant_unref(owned);

  auto run = session.run_to_end({{"VORLIND_TCTI", "swtpm:host=127.0.0.1,port=1"}});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(run.err.starts_with(program_start_lines() + "vorlind: already running in this session, but it does not answer: "))
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(session.data_folder()));
  g_dbus_connection_close_sync(holder, nullptr, nullptr);
  g_object_unref(holder);
}

TEST(SingleInstanceTest, WithoutASessionBusAStartRunsAsAlways) {
  ProgramSession session;
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
  const std::string no_bus = "unix:path=" + (session.home().root() / "no-bus").string();
  ASSERT_TRUE(session.start({{"DBUS_SESSION_BUS_ADDRESS", no_bus}})) << session.stderr_text();
  EXPECT_TRUE(session.main_window());
  EXPECT_EQ(session.stderr_text().find("already running"), std::string::npos) << session.stderr_text();
}

// With a desktop but no session bus named, GLib would start a bus for this
// program alone (dbus-launch), where a later start from the desktop, on the
// desktop's bus, would never find it (and would then fail beside it on the
// key store). The program stops at once instead and says why; started from
// the desktop it runs.
TEST(SingleInstanceTest, WithADisplayButNoSessionBusItStopsAndSaysWhy) {
  ProgramSession session;
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
  ASSERT_FALSE(std::filesystem::exists(session.home().runtime_dir() / "bus"));
  auto alone = session.run_to_end({}, {"DBUS_SESSION_BUS_ADDRESS"}, std::chrono::seconds(30));
  EXPECT_EQ(alone.exit_code, 1) << alone.err;
  EXPECT_EQ(alone.err, program_start_lines() +
                           "vorlind: no session bus to run on (DBUS_SESSION_BUS_ADDRESS is not set and there is no "
                           "$XDG_RUNTIME_DIR/bus): start Vorlind from a terminal or launcher of your desktop session\n");
  EXPECT_FALSE(std::filesystem::exists(session.data_folder()));

  ASSERT_TRUE(session.start()) << session.stderr_text();
  EXPECT_TRUE(session.main_window());
}

}  // namespace
}  // namespace vorlind::testing
