// Test-only: a polkit authentication agent for one process that never answers
// by itself, as a wedged desktop agent behaves. It registers for the process
// whose pid it is given (root may register for another user's process) and
// prints one line on standard output for each step:
//   registered
//   begin COOKIE        polkitd asked it to authenticate (left unanswered)
//   cancel COOKIE       polkitd dropped that request
//   answered COOKIE     after "answer COOKIE" on standard input
// A line "answer COOKIE" on standard input authenticates that request as the
// process's own user (AuthenticationAgentResponse2, which only root may call)
// and then completes it. The end of standard input ends the program.
//
//   DBUS_SYSTEM_BUS_ADDRESS=... vorlind-polkit-agent-double PID
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kAgentPath = "/io/vorlind/TestAuthenticationAgent";
constexpr const char* kAgentXml = R"xml(<node>
  <interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
    <method name="BeginAuthentication">
      <arg type="s" name="action_id" direction="in"/>
      <arg type="s" name="message" direction="in"/>
      <arg type="s" name="icon_name" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="s" name="cookie" direction="in"/>
      <arg type="a(sa{sv})" name="identities" direction="in"/>
    </method>
    <method name="CancelAuthentication">
      <arg type="s" name="cookie" direction="in"/>
    </method>
  </interface>
</node>)xml";

struct Agent {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  guint32 uid = 0;  // the user of the process the agent stands for
  std::map<std::string, GDBusMethodInvocation*> pending;
  std::string input;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Field 22 of /proc/PID/stat (the start time), which names the process to
// polkit together with its pid.
bool start_time_of(int pid, guint64& start_time) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int index = 3; index <= 21; ++index) {
    if (!(fields >> field)) return false;
  }
  return static_cast<bool>(fields >> start_time);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* agent = static_cast<Agent*>(data);
  if (g_strcmp0(method, "BeginAuthentication") == 0) {
    const gchar* cookie = nullptr;
    g_variant_get_child(parameters, 4, "&s", &cookie);
    agent->pending[cookie] = invocation;  // answered only when the test says so
    say(std::string("begin ") + cookie);
  } else {
    const gchar* cookie = nullptr;
    g_variant_get(parameters, "(&s)", &cookie);
    // As a real agent does, the cancelled request's own call ends too, with
    // polkit's cancellation error, so polkitd is left holding nothing of it.
    if (auto found = agent->pending.find(cookie); found != agent->pending.end()) {
      g_dbus_method_invocation_return_dbus_error(found->second, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                 "the authentication was cancelled");
      agent->pending.erase(found);
    }
    say(std::string("cancel ") + cookie);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void answer(Agent& agent, const std::string& cookie) {
  auto found = agent.pending.find(cookie);
  if (found == agent.pending.end()) {
    say("answer-failed " + cookie + ": no such request");
    return;
  }
  GVariantBuilder identity;
  g_variant_builder_init(&identity, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&identity, "{sv}", "uid", g_variant_new_uint32(agent.uid));
  // polkitd files the request under the user who registered the agent (this
  // program's), or in some versions under the user of the process.
  GVariant* identity_value = g_variant_ref_sink(g_variant_new("(sa{sv})", "unix-user", &identity));
  GError* error = nullptr;
  GVariant* reply = nullptr;
  for (guint32 filed_under : {static_cast<guint32>(::getuid()), agent.uid}) {
    g_clear_error(&error);
    reply = g_dbus_connection_call_sync(agent.bus, kAuthority, kAuthorityPath, kAuthorityInterface,
                                        "AuthenticationAgentResponse2",
                                        g_variant_new("(us@(sa{sv}))", filed_under, cookie.c_str(), identity_value),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply != nullptr) break;
  }
  g_variant_unref(identity_value);
  if (reply == nullptr) {
    say("answer-failed " + cookie + ": " + error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  g_dbus_method_invocation_return_value(found->second, nullptr);
  agent.pending.erase(found);
  say("answered " + cookie);
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto* agent = static_cast<Agent*>(data);
  char buffer[512];
  ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count <= 0) {
    g_main_loop_quit(agent->loop);
    return G_SOURCE_REMOVE;
  }
  agent->input.append(buffer, static_cast<std::size_t>(count));
  for (auto end = agent->input.find('\n'); end != std::string::npos; end = agent->input.find('\n')) {
    std::string line = agent->input.substr(0, end);
    agent->input.erase(0, end + 1);
    if (line.rfind("answer ", 0) == 0) answer(*agent, line.substr(7));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorlind-polkit-agent-double PID\n");
    return 2;
  }
  const int pid = std::atoi(argv[1]);
  guint64 start_time = 0;
  struct stat process {};
  if (pid <= 0 || !start_time_of(pid, start_time) ||
      ::stat(("/proc/" + std::to_string(pid)).c_str(), &process) != 0) {
    std::fprintf(stderr, "vorlind-polkit-agent-double: no process %s\n", argv[1]);
    return 1;
  }

  Agent agent;
  agent.uid = process.st_uid;
  GError* error = nullptr;
  agent.bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (agent.bus == nullptr) {
    std::fprintf(stderr, "vorlind-polkit-agent-double: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kAgentXml, nullptr);
  const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  if (g_dbus_connection_register_object(agent.bus, kAgentPath, node->interfaces[0], &vtable, &agent, nullptr,
                                        &error) == 0) {
    std::fprintf(stderr, "vorlind-polkit-agent-double: %s\n", error->message);
    return 1;
  }

  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(pid)));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(start_time));
  GVariant* registered = g_dbus_connection_call_sync(
      agent.bus, kAuthority, kAuthorityPath, kAuthorityInterface, "RegisterAuthenticationAgent",
      g_variant_new("((sa{sv})ss)", "unix-process", &subject, "C", kAgentPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (registered == nullptr) {
    std::fprintf(stderr, "vorlind-polkit-agent-double: cannot register: %s\n", error->message);
    return 1;
  }
  g_variant_unref(registered);
  say("registered");

  agent.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &agent);
  g_main_loop_run(agent.loop);
  return 0;
}
