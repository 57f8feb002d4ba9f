/*
 * Hands the command line to tavix_codegen::main and returns its exit status.
 */
#include "case_table.hpp"

int main(int argc, char** argv) {
  return tavix_codegen::main(argc, argv);
}
