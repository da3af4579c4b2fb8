#pragma once

void captureStart();
void captureStop();
void mainLoop();
// 1 when a frame was taken and processed, 0 when none was ready.
int frameRead();
