/*
 * Hands the command line on without an observer and returns the resulting status.
 */
#include "TovelApp/Main/TovelMain.h"

int main(int argc, char** argv) { return tovel::TovelMain::main(argc, argv); }
