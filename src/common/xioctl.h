#pragma once

// One V4L2 control call, repeated while it is interrupted by a signal.
// Returns the last call's result; errno is left as that call set it.
int xioctl(int fd, unsigned long request, void* argument);
