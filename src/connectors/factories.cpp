/*
 * Connects the connector and output build functions to the plugin registries. One template adapts
 * a plain function pointer to the factory interface, and each registration pairs a type name with
 * the function that decodes such an entry. Nothing is built here until a registry calls a
 * factory's build.
 */
#include "connectors/factories.hpp"

#include "connectors/cron.hpp"
#include "connectors/http_inbound.hpp"
#include "connectors/http_poll.hpp"
#include "connectors/http_post.hpp"
#include "connectors/inbound.hpp"
#include "connectors/sinks.hpp"

namespace velk::connectors {
namespace {

// A plain function pointer: it carries no state, so what is built depends on the entry alone as
// far as the factory is concerned.
template <class T>
using BuildFn = std::expected<std::unique_ptr<T>, std::string> (*)(const config::YamlValue&);

// A factory that decodes the entry's value with one build function; the
// entry's name is not used by any of them (start receives it).
template <class T>
class Factory final : public plugin::PluginFactory<T> {
 public:
  // The type name is kept as a view, not copied, so the text behind it must outlive the factory.
  Factory(std::string_view type, BuildFn<T> build) : type_(type), build_(build) {}
  std::string_view type_name() const override { return type_; }
  std::expected<std::unique_ptr<T>, std::string> build(const std::string&,
                                                       const config::YamlValue& entry) const override {
    // An error text from the build function is passed on unchanged.
    return build_(entry);
  }

 private:
  std::string_view type_;
  BuildFn<T> build_;
};

// Gives the call exactly the signature that BuildFn requires, with the YAML value as its one
// argument.
std::expected<std::unique_ptr<Connector>, std::string> stdin_from(const config::YamlValue& v) { return build_stdin(v); }
std::expected<std::unique_ptr<OutputSink>, std::string> stdout_from(const config::YamlValue& v) {
  return build_stdout(v);
}

}  // namespace

void register_connector_factories(plugin::PluginRegistry<Connector>& registry) {
  registry.register_factory(std::make_unique<Factory<Connector>>(kHttpInboundType, &build_http_inbound));
  registry.register_factory(std::make_unique<Factory<Connector>>(kHttpPollType, &build_http_poll));
  registry.register_factory(std::make_unique<Factory<Connector>>(kCronType, &build_cron));
  registry.register_factory(std::make_unique<Factory<Connector>>(kFileReadType, &build_file_read));
  registry.register_factory(std::make_unique<Factory<Connector>>(kStdinType, &stdin_from));
}

void register_output_factories(plugin::PluginRegistry<OutputSink>& registry) {
  registry.register_factory(std::make_unique<Factory<OutputSink>>(kHttpPostType, &build_http_post));
  registry.register_factory(std::make_unique<Factory<OutputSink>>(kFileAppendType, &build_file_append));
  registry.register_factory(std::make_unique<Factory<OutputSink>>(kStdoutType, &stdout_from));
}

}  // namespace velk::connectors
