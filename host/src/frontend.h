// The two front ends of the console program; main() picks one.
#ifndef HALVEX_FRONTEND_H
#define HALVEX_FRONTEND_H

int RunDialogue();
int RunOptions(int argc, char** argv);

#endif  // HALVEX_FRONTEND_H
