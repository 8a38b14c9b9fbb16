// The output template engine of the module: the `jinja2` package, called
// with the GIL taken on the output's own thread.
#pragma once

namespace velk::python {

// Installs the engine for the connectors; jinja2 is imported on first use.
void install_template_renderer();

}  // namespace velk::python
