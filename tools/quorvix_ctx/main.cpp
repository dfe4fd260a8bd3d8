// quorvix-ctx: build a context binary of the platform emulator from JSON, or dump one back.
#include <cstring>
#include <iostream>

#include "ctx_json.h"
#include "explain.h"

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "explain") == 0) {
      return quorvix_ctx::explainTool(argc - 1, argv + 1, std::cout, std::cerr);
    }
    return quorvix_ctx::runTool(argc, argv, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "quorvix-ctx: " << e.what() << "\n";
    return 1;
  }
}
