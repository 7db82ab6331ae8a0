// halvex: with no arguments the classic question-and-answer dialogue, with
// arguments the same download driven by options.
#include "frontend.h"

int main(int argc, char** argv) {
  if (argc <= 1) return RunDialogue();
  return RunOptions(argc, argv);
}
