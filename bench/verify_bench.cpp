// Runs verify_file once on the given file and digest, for bench/verify to time
// against the reference tool: a file no download has just written, so it is
// read and hashed. Exits 0 when the digest matches, 1 when not.

#include <cstdio>

#include "services/verify.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: verify_bench FILE SHA512_BASE64\n");
    return 2;
  }
  const installer::WrittenDigests none_written;
  return installer::verify_file(argv[1], argv[2], none_written) ? 0 : 1;
}
