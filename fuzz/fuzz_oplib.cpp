// Fuzz target of the op-amp library. The first line of the input is an op line's text after
// its nodes (override items), the rest is opamp.lib; the model "FZ" and the first model named
// in the library are loaded and the overrides applied.

#include <cstdio>
#include <cstring>
#include <string>

#include "core/records.h"
#include "fuzz_util.h"
#include "input/opamp_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz_reset();
  const char *text = reinterpret_cast<const char *>(data);
  const size_t eol = std::string(text, size).find('\n');
  const std::string overrides(text, eol == std::string::npos ? size : eol);
  const size_t start = eol == std::string::npos ? size : eol + 1;
  fz_write(fz_setup() + "/opamp.lib", data + start, size - start);
  // the type of the first "name = TYPE" line, else FZ
  std::string type = "FZ";
  const std::string lib(text + start, size - start);
  const size_t at = lib.find("name = ");
  if (at != std::string::npos) type = lib.substr(at + 7, lib.find_first_of(" \t\r\n", at + 7) - at - 7);
  opampentry &op = circ.oplist[0];
  snprintf(op.type, sizeof op.type, "%s", type.c_str());
  try {
    oplib_read_model(&op);
    if (overrides.find('=') != std::string::npos && overrides.find('\0') == std::string::npos)
      read_op_override(overrides.c_str(), &op);
  } catch (const fz_refused &) {
  }
  return 0;
}
