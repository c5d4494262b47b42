// The starter of each run (Program/Starter.hpp): a program apart from the gateway, so that no
// process of a run holds a copy of the gateway's memory.

#include "Program/Starter.hpp"

int main(int argc, char **argv) { return llm::runStarter(argc, argv); }
