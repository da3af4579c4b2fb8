#pragma once

#include <cstdio>

// Writes the usage text, with argv[0] as the program name.
void usage(FILE* fp, int argc, char** argv);

// What the parse stage decided: go on with the start-up, or end the process
// with the given status.
struct parse_outcome {
  bool proceed;
  int status;
};

// Fills the run settings from the command line. Writes what it has to say to
// out (the usage text after -h or a missing output file) and err (everything
// else) and never exits, so that it can be run many times in one process.
parse_outcome parseCommandLine(int argc, char** argv, FILE* out, FILE* err);

// The parse stage of main: returns only when the start-up is to go on.
void parseStage(int argc, char** argv);
