// The app manifest: the read-only description of the app (configuration entries, user-interface
// blocks and buttons, authentication, initial flow, services) installed as
// defaults/app-manifest.json and handed out over the bus.
//
// Every key is written in the order below whether or not the file had it: a missing list, map or
// free JSON value as null, a text as "", a boolean as false, a record with its members empty.
// Keys the records do not have are dropped.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/object_decoder.hpp"

namespace skelmor::model {

// One label in several languages: language code -> text.
using MultilingualLabel = std::optional<std::map<std::string, std::string>>;
template <class T>
using OptionalList = std::optional<std::vector<T>>;

struct AppConfigUI {
  std::string Type;
  nlohmann::json Select;
  static constexpr auto JsonFields() {
    return std::tuple{brix::Field("type", &AppConfigUI::Type),
                      brix::Field("select", &AppConfigUI::Select)};
  }
};

struct Value {
  nlohmann::json Default;
  static constexpr auto JsonFields() { return std::tuple{brix::Field("default", &Value::Default)}; }
};

struct AppConfig {
  std::string ID;
  MultilingualLabel Label;
  std::string ValT;
  AppConfigUI UI;
  Value Val;
  bool IsRequired = false;
  std::string ConfigPoint;
  bool Hidden = false;
  static constexpr auto JsonFields() {
    using brix::Field;
    using R = AppConfig;
    return std::tuple{Field("id", &R::ID),
                      Field("label", &R::Label),
                      Field("val_t", &R::ValT),
                      Field("ui", &R::UI),
                      Field("val", &R::Val),
                      Field("is_required", &R::IsRequired),
                      Field("config_point", &R::ConfigPoint),
                      Field("hidden", &R::Hidden)};
  }
};

struct AppUBLock {
  std::string ID;
  MultilingualLabel Header;
  MultilingualLabel Text;
  OptionalList<std::string> Configs;
  OptionalList<std::string> Buttons;
  MultilingualLabel Footer;
  bool Hidden = false;
  static constexpr auto JsonFields() {
    using brix::Field;
    using R = AppUBLock;
    return std::tuple{Field("id", &R::ID),           Field("header", &R::Header),
                      Field("text", &R::Text),       Field("configs", &R::Configs),
                      Field("buttons", &R::Buttons), Field("footer", &R::Footer),
                      Field("hidden", &R::Hidden)};
  }
};

// The message a button sends.
struct UIButtonRequest {
  std::string Serv;
  std::string IntfT;
  std::string Val;
  static constexpr auto JsonFields() {
    return std::tuple{brix::Field("serv", &UIButtonRequest::Serv),
                      brix::Field("intf_t", &UIButtonRequest::IntfT),
                      brix::Field("val", &UIButtonRequest::Val)};
  }
};

struct UIButton {
  std::string ID;
  MultilingualLabel Label;
  UIButtonRequest Req;
  bool Hidden = false;
  static constexpr auto JsonFields() {
    return std::tuple{brix::Field("id", &UIButton::ID), brix::Field("label", &UIButton::Label),
                      brix::Field("req", &UIButton::Req), brix::Field("hidden", &UIButton::Hidden)};
  }
};

struct AppAuth {
  std::string Type;
  std::string CodeGrantLoginPageUrl;
  std::string RedirectURL;
  std::string ClientID;
  std::string Secret;
  std::string PartnerID;
  std::string AuthEndpoint;
  static constexpr auto JsonFields() {
    using brix::Field;
    using R = AppAuth;
    return std::tuple{Field("type", &R::Type),
                      Field("code_grant_login_page_url", &R::CodeGrantLoginPageUrl),
                      Field("redirect_url", &R::RedirectURL),
                      Field("client_id", &R::ClientID),
                      Field("secret", &R::Secret),
                      Field("partner_id", &R::PartnerID),
                      Field("auth_endpoint", &R::AuthEndpoint)};
  }
};

// One interface of a service: its name, message type, value type and version.
struct AppInterface {
  std::string IntfT;
  std::string MsgT;
  std::string ValT;
  std::string Ver;
  static constexpr auto JsonFields() {
    return std::tuple{
        brix::Field("intf_t", &AppInterface::IntfT), brix::Field("msg_t", &AppInterface::MsgT),
        brix::Field("val_t", &AppInterface::ValT), brix::Field("ver", &AppInterface::Ver)};
  }
};

struct AppService {
  std::string Name;
  std::string Alias;
  std::string Address;
  OptionalList<AppInterface> Interfaces;
  static constexpr auto JsonFields() {
    return std::tuple{brix::Field("name", &AppService::Name),
                      brix::Field("alias", &AppService::Alias),
                      brix::Field("address", &AppService::Address),
                      brix::Field("interfaces", &AppService::Interfaces)};
  }
};

struct Manifest {
  OptionalList<AppConfig> Configs;
  OptionalList<AppUBLock> UIBlocks;
  OptionalList<UIButton> UIButtons;
  AppAuth Auth;
  OptionalList<std::string> InitFlow;
  OptionalList<AppService> Services;
  nlohmann::json ConfigState;

  static constexpr auto JsonFields() {
    using brix::Field;
    using R = Manifest;
    return std::tuple{Field("configs", &R::Configs),         Field("ui_blocks", &R::UIBlocks),
                      Field("ui_buttons", &R::UIButtons),    Field("auth", &R::Auth),
                      Field("init_flow", &R::InitFlow),      Field("services", &R::Services),
                      Field("config_state", &R::ConfigState)};
  }

  // Reads and decodes the file at `path` onto this record. Logs at debug level
  // "<manifest> Loading flow from file : <path>"; a read failure logs
  // "<manifest> Can't open manifest file" and returns the read error, a decoding failure logs
  // "<FlMan> Can't unmarshal manifest file" and returns the decoder's error.
  [[nodiscard]] brix::Result<void> LoadFromFile(const std::string& path);
};

}  // namespace skelmor::model
