// SPDX-License-Identifier: BSD-3-Clause
// The system calls the link may make once it is set up.
#pragma once

#include <string>

// Allows this thread, and every thread it starts afterwards, only the system calls the running
// link makes (reading and writing its sockets and tap, waiting, threads, memory, time, the status
// socket and metrics file, its own address and route changes); any other fails with EPERM, so
// that a fault in the link cannot make it run a program, trace another, load a module or mount
// anything. Call it after drop_privileges and before any thread starts.
//
// The first filter a process has makes every system call take the kernel's slower way in, some
// 45 ns a call on the machine measured (8% of a cheap call); a filter added to one already there
// (systemd's SystemCallFilter=) costs nothing measurable. So the filter is put in place when
// one is there already, or when `always`. Returns whether it is in place; why says why not when
// it was to be (not built with libseccomp, a sanitizer build, or the kernel refused it), and is
// left empty otherwise. The link runs on either way.
bool restrict_system_calls(bool always, std::string &why);
