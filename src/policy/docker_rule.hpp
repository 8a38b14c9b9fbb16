// The container rule: a container engine (docker, podman, nerdctl) started
// with a privileged option or mounting a protected host path.
#pragma once

#include "policy/command_reading.hpp"
#include "policy/rule_verdict.hpp"

namespace velk::policy {

// The rule on the words of `r`, its program taken as an engine whatever it
// is: the options of a privileged container (--privileged, --device,
// --pid host, --cap-add ALL or SYS_ADMIN, an unconfined AppArmor profile),
// or a -v/--volume/--mount source that is, or leads to, "/", /etc, /root,
// /proc, /sys, /dev, /boot or the engine's socket. Maybe when a word's value
// is decided only when the shell runs, or a source starts at a home directory.
Fires docker_escape(const CommandReading& r, const RuleContext& context);

bool is_container_engine(std::string_view program);

}  // namespace velk::policy
