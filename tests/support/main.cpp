/*
 * Hands the command line to support::testMain and returns its result.
 */
#include "support/test_main.h"

int main(int argc, char** argv) { return support::testMain(argc, argv); }
