// Where a person's decision on an approval request goes. The one waiting for
// the decision (the orchestrator, inside a run) registers a route for the
// request's approval id; a channel hands its decision to the route, which
// records it in step with the run, so that no decision follows the run's
// end. When nobody in this process waits for the request (it was asked by
// another process, or read back from the store) there is no route and the
// channel publishes the decision itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "events/event.hpp"

namespace velk::events {

enum class RouteResult {
  NoRoute,   // nobody here waits: publish the decision directly
  Recorded,  // the route stored the decision
  Refused,   // the wait is over (the run ended, or the request was settled)
  Failed,    // the store did not take the decision: the request stays open
};

class DecisionRoutes {
 public:
  // Records a decision; answers Recorded, Refused or Failed.
  using Route = std::function<RouteResult(Event)>;

  // Keeps a route registered while it lives. Once it is gone the approval id
  // keeps a mark, so that a decision coming later is refused, not published
  // past the wait.
  class Registration {
   public:
    Registration() = default;
    Registration(DecisionRoutes* routes, std::string id) : routes_(routes), id_(std::move(id)) {}
    Registration(Registration&& o) noexcept : routes_(std::exchange(o.routes_, nullptr)), id_(std::move(o.id_)) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      if (routes_) routes_->end(id_);
    }

   private:
    DecisionRoutes* routes_ = nullptr;
    std::string id_;
  };

  Registration add(const std::string& approval_id, Route route) {
    std::lock_guard lock(mu_);
    routes_[approval_id] = std::make_shared<Route>(std::move(route));
    return Registration(this, approval_id);
  }

  // Hands `decision` to the route of `approval_id`. The route runs outside
  // the registry's lock, so a slow store holds up no other request.
  RouteResult hand(const std::string& approval_id, Event decision) {
    std::shared_ptr<Route> route;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(approval_id);
      if (it == routes_.end()) return RouteResult::NoRoute;
      if (!it->second) return RouteResult::Refused;
      route = it->second;
    }
    return (*route)(std::move(decision));
  }

 private:
  void end(const std::string& approval_id) {
    std::lock_guard lock(mu_);
    routes_[approval_id] = nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Route>> routes_;  // null: the wait is over
};

}  // namespace velk::events
