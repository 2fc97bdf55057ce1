// libcrypto's set-up for the command-line tools, kept out of the library
// code so that nothing a service links changes libcrypto for its process.
#pragma once

namespace ferok::toolcrypto {

// Initialises libcrypto for a one-shot tool: no configuration file (the
// tools read none beyond their flags), no legacy algorithm tables, no error
// strings. Settles libcrypto for the whole process, so only a tool's main
// calls it, before any other libcrypto use.
void initForCommandLineTool();

}  // namespace ferok::toolcrypto
