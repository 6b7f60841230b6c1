// The program without arguments: the main window and its event loop.
#pragma once

// Runs the window until it is closed, then releases the box disk that it
// left mounted. Returns the event loop's result.
int WindowMain(int argc, char **argv);
