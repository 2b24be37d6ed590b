/*
 * Runs a text through yaml-cpp's event parser and turns the first error into a position and a
 * message. Built without GARROWIN_HAVE_YAML, the same function only reports that no check is
 * available.
 */
#include "api/yaml_check.h"

#ifdef GARROWIN_HAVE_YAML
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <sstream>
#endif

namespace garrowin::api {

#ifdef GARROWIN_HAVE_YAML
namespace {

// Events are dropped: the parse is only for its errors.
class DiscardEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

YamlCheck checkYaml(std::string_view text) {
  YamlCheck result;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DiscardEvents events;
    // The loop goes on past the first document, so an error in a later one is found too. An empty
    // text holds no document and comes out valid.
    while (parser.HandleNextDocument(events)) {
    }
  } catch (const YAML::Exception& e) {
    result.valid = false;
    result.line = e.mark.is_null() ? 1 : e.mark.line + 1;
    result.column = e.mark.is_null() ? 1 : e.mark.column + 1;
    result.message = e.msg;
  } catch (const std::exception& e) {
    result.valid = false;
    result.line = result.column = 1;
    result.message = e.what();
  }
  return result;
}

#else

YamlCheck checkYaml(std::string_view) {
  YamlCheck result;
  // valid keeps its default of true here, so it means nothing until available has been tested.
  result.available = false;
  return result;
}

#endif

}  // namespace garrowin::api
