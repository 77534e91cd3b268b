#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace velto {

class AmbervaleRuntime;

// Runtime tasks that more than one control starts.
namespace AmbervaleActions {

// Stops accepting when the runtime accepts at the moment the task runs,
// else starts: the title the owner clicked may already be out of date.
boost::asio::awaitable<void> toggleAccepting(std::shared_ptr<AmbervaleRuntime> runtime);

// Turns internet access off when it is on at the moment the task runs, else
// on: a press may come after the title it read has changed.
boost::asio::awaitable<void> toggleRemoteAccess(std::shared_ptr<AmbervaleRuntime> runtime);

// What a quit does before the process ends, as the headless host does it:
// listeners, router mappings, the cloud presence and the accepting flag go,
// and the exit is marked clean so the next launch does not resume.
boost::asio::awaitable<void> prepareToQuit(std::shared_ptr<AmbervaleRuntime> runtime);

}  // namespace AmbervaleActions

}  // namespace velto
