/*
 * Hands the arguments and environment to runProcess and returns its status.
 */
#include <unistd.h>

#include "extractor/main/startup.h"

int main(int argc, char** argv) { return extractor::runProcess(argc, argv, environ); }
