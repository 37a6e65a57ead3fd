// SPDX-License-Identifier: BSD-3-Clause
// The syslog priorities of the command's log lines, as the journal takes them ("<3>" before a
// line on a stream of its own).
#pragma once

enum class log_priority {
    err = 3,      // a failure: something that was asked for did not happen
    warning = 4,  // something is wrong and may need doing something about
    notice = 5,   // normal but worth seeing: input refused, as it should be
    info = 6,     // what the program is doing
};
