// The program without arguments: the main window and its event loop.
#pragma once

// Runs the window until it is closed, then releases the box disk that it
// left mounted. Returns the event loop's result, or 1 when that release
// failed (something written to the box may not be on it).
int WindowMain(int argc, char **argv);
