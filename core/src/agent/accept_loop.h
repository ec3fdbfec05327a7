#pragma once
// The agent's front door: owns the socket path, reports its state through
// AgentStatusSink, admits at most 32 connections at once and starts one
// identification-and-session task per accepted client.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "agent/agent_hooks.h"
#include "agent/agent_session.h"
#include "platform/pipe/process_info.h"
#include "store/key_store.h"

namespace vorlind {

struct AcceptLoopOptions {
  SessionOptions session;  // blocking pool, limits and gate of every session
  std::size_t max_connections = 32;
  // Wait before trying again to take the socket path after PipeBusy or Error.
  std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(5);
  // First and longest pause after an accept failure that would repeat at once
  // (out of file descriptors and the like); doubles in between.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration max_accept_backoff = std::chrono::seconds(5);
  // /proc by default; tests may pass a fake process table.
  std::shared_ptr<const platform::ProcessInfo> processes;
};

// Runs for the life of the process (until its executor stops). Connection
// tasks run on strands of the loop's own executor.
asio::awaitable<void> agent_accept_loop(std::string socket_path, std::shared_ptr<KeyStore> store,
                                        std::shared_ptr<AgentHooks> hooks, std::shared_ptr<AgentStatusSink> status_sink,
                                        AcceptLoopOptions options);

}  // namespace vorlind
