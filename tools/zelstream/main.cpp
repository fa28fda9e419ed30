// zelstream: the command-line host of the ZelMediaStream component.
#include "tools/zelstream/command.h"

int main(int argc, char** argv) { return Zelstream::RunZelstream(argc, argv); }
