// The end of a run by SIGINT, SIGTERM or SIGHUP: the regular file the run was
// writing as its output is removed first, so that no partial output stays
// behind. Then the signal ends the process as it would have without us.
#pragma once

namespace zoimage {

// Handles the three signals from now on, each one the process does not
// ignore (an ignored one, as under nohup, stays ignored). Called once, by the
// program's start-up; without it nothing is ever removed.
void InstallOutputRemoval();

// The output fd was just opened in create mode under path: removed by a
// signal until ForgetOutput(fd), when path names it as a regular file by
// itself (not through a symbolic link, as /dev/stdout names a shell's
// file). One output at a time; a second while one is held is not removed.
void RememberOutput(int fd, const char* path);
void ForgetOutput(int fd);

}  // namespace zoimage
