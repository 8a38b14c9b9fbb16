#include "python/renderer.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/renderer.hpp"
#include "core/utf8.hpp"
#include "python/pyutil.hpp"
#include "python/tool.hpp"

namespace velk::python {
namespace {

// How much of an engine message an error text keeps.
constexpr std::size_t kMessageLimit = 300;

// The environment every output template is compiled in: no escaping,
// undefined values (and their members, also through filters) render as
// empty text, a single final line feed is dropped; `tojson` is built in.
// Made on first use, with the GIL held.
PyObject* g_environment = nullptr;

PyObject* environment() {
  if (g_environment) return g_environment;
  PyRef jinja = PyRef::steal(PyImport_ImportModule("jinja2"));
  if (!jinja) return nullptr;
  PyRef env_type = PyRef::steal(PyObject_GetAttrString(jinja.get(), "Environment"));
  PyRef undefined = PyRef::steal(PyObject_GetAttrString(jinja.get(), "ChainableUndefined"));
  if (!env_type || !undefined) return nullptr;
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef args = PyRef::steal(PyTuple_New(0));
  if (!kwargs || !args || PyDict_SetItemString(kwargs.get(), "autoescape", Py_False) < 0 ||
      PyDict_SetItemString(kwargs.get(), "keep_trailing_newline", Py_False) < 0 ||
      PyDict_SetItemString(kwargs.get(), "undefined", undefined.get()) < 0) {
    return nullptr;
  }
  g_environment = PyObject_Call(env_type.get(), args.get(), kwargs.get());
  return g_environment;
}

// The pending exception as an error text: a template error's own message
// (with the line of a syntax error), else the exception's text; its first
// line only, and short, so that no template or record is quoted at length.
std::string take_engine_error() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(trace);
  std::string text;
  if (v) {
    PyRef message = PyRef::steal(PyObject_GetAttrString(v.get(), "message"));
    if (message && PyUnicode_Check(message.get())) {
      text = str_to_utf8(message.get()).value_or("");
      PyRef lineno = PyRef::steal(PyObject_GetAttrString(v.get(), "lineno"));
      if (lineno && PyLong_Check(lineno.get())) text += " (line " + std::to_string(PyLong_AsLong(lineno.get())) + ")";
    } else {
      PyErr_Clear();
      PyRef s = PyRef::steal(PyObject_Str(v.get()));
      if (s) text = str_to_utf8(s.get()).value_or("");
    }
    PyErr_Clear();
  }
  if (text.empty() && t) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(t.get(), "__name__"));
    if (name) text = str_to_utf8(name.get()).value_or("template error");
    PyErr_Clear();
  }
  if (text.empty()) text = "template error";
  text = text.substr(0, text.find('\n'));
  if (text.size() > kMessageLimit) text = std::string(core::truncate_utf8(text, kMessageLimit)) + "\u2026";
  return text;
}

class JinjaTemplate final : public connectors::CompiledTemplate {
 public:
  explicit JinjaTemplate(PyRef compiled) : compiled_(std::move(compiled)) {}

  std::expected<std::string, std::string> render(const nlohmann::json& context) const override {
    return with_gil([&]() -> std::expected<std::string, std::string> {
      PyRef kwargs = PyRef::steal(json_to_py_dict(context));
      if (!kwargs) return std::unexpected(take_engine_error());
      return call_render(std::move(kwargs));
    });
  }

  std::expected<std::string, std::string> render_taking(nlohmann::json&& context) const override {
    return with_gil([&]() -> std::expected<std::string, std::string> {
      PyRef kwargs = kwargs_taking(std::move(context));
      if (!kwargs) return std::unexpected(take_engine_error());
      return call_render(std::move(kwargs));
    });
  }

  std::expected<void, std::string> render_pieces_taking(nlohmann::json&& context,
                                                        const PieceUse& use) const override {
    PyRef pieces;
    std::vector<std::string_view> views;
    auto made = with_gil([&]() -> std::expected<void, std::string> {
      PyRef kwargs = kwargs_taking(std::move(context));
      if (!kwargs) return std::unexpected(take_engine_error());
      PyRef generator = call("generate", std::move(kwargs));
      if (!generator) return std::unexpected(take_engine_error());
      // Every piece is made before any is used: a template that fails part
      // way hands nothing on.
      pieces = PyRef::steal(PySequence_List(generator.get()));
      generator = PyRef();
      if (!pieces) return std::unexpected(take_engine_error());
      const Py_ssize_t count = PyList_GET_SIZE(pieces.get());
      views.reserve(static_cast<std::size_t>(count));
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* piece = PyList_GET_ITEM(pieces.get(), i);
        if (!PyUnicode_Check(piece)) {
          PyObject* text = PyObject_Str(piece);
          if (!text) return std::unexpected(take_engine_error());
          PyList_SetItem(pieces.get(), i, text);
          piece = text;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(piece, &size);
        if (!data) return std::unexpected(take_engine_error());
        views.emplace_back(data, static_cast<std::size_t>(size));
      }
      return {};
    });
    // Without the GIL: the list holds the pieces, and a text's UTF-8 form
    // does not change while the text lives.
    if (made) use(views);
    with_gil([&] { pieces = PyRef(); });
    return made;
  }

 private:
  // The variables of `context` as keyword arguments. The Python values hold
  // the texts then, so the context is let go before the rendering. Holds the
  // GIL; null with the exception set on failure.
  static PyRef kwargs_taking(nlohmann::json&& context) {
    PyRef kwargs = PyRef::steal(json_to_py_dict(context));
    { nlohmann::json gone = std::move(context); }
    return kwargs;
  }

  // Calls the template's method `name` with the variables `kwargs`, which
  // are let go as soon as it returns. Holds the GIL; null with the exception
  // set on failure.
  PyRef call(const char* name, PyRef kwargs) const {
    PyRef method = PyRef::steal(PyObject_GetAttrString(compiled_.get(), name));
    PyRef args = PyRef::steal(PyTuple_New(0));
    if (!method || !args) return PyRef();
    return PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }

  // Renders with the variables `kwargs`, which are let go as soon as the
  // output exists. Holds the GIL.
  std::expected<std::string, std::string> call_render(PyRef kwargs) const {
    PyRef out = call("render", std::move(kwargs));
    if (!out) return std::unexpected(take_engine_error());
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(out.get(), &size);
    if (!data) return std::unexpected(take_engine_error());
    // One byte to spare: an output that adds a line feed need not move the text.
    std::string text;
    text.reserve(static_cast<std::size_t>(size) + 1);
    text.append(data, static_cast<std::size_t>(size));
    return text;
  }


  PyRef compiled_;
};

class JinjaRenderer final : public connectors::TemplateRenderer {
 public:
  std::expected<std::shared_ptr<const connectors::CompiledTemplate>, std::string> compile(
      std::string_view source) const override {
    using Result = std::expected<std::shared_ptr<const connectors::CompiledTemplate>, std::string>;
    return with_gil([&]() -> Result {
      PyObject* env = environment();
      if (!env) return std::unexpected(take_engine_error());
      PyRef text =
          PyRef::steal(PyUnicode_DecodeUTF8(source.data(), static_cast<Py_ssize_t>(source.size()), "replace"));
      if (!text) return std::unexpected(take_engine_error());
      PyRef compiled = PyRef::steal(PyObject_CallMethod(env, "from_string", "O", text.get()));
      if (!compiled) return std::unexpected(take_engine_error());
      return std::make_shared<const JinjaTemplate>(std::move(compiled));
    });
  }
};

}  // namespace

void install_template_renderer() {
  connectors::install_template_renderer(std::make_shared<const JinjaRenderer>());
}

}  // namespace velk::python
