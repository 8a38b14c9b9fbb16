// A stand-in for the output template engine, installed for every C++ test
// (the real engine comes with the Python module). It knows `{{ event }}` and
// `{{ event.a.b }}` with the filters `tojson`, `upper`, `fail` (which fails
// the rendering) and `required` (which fails it for a missing value); a missing member renders as empty text, a single final
// line feed of a source is dropped. An unclosed `{{` fails with "unexpected
// end of template", an unknown filter with "no filter named '<name>'".
#pragma once

namespace velk::testing {

void install_stub_renderer();

}  // namespace velk::testing
