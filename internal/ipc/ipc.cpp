/*
 * Maps each record to and from JSON through one field table per record. ToJson and FromJson go
 * through write and read, which pick the table by the record's static type and let it work in
 * either direction. The order of the Add calls is the order of members in the text, and
 * Omit::Empty leaves a member out while its field is empty. ProblemError wraps a Problem in an
 * error value, so that it can travel as a failure and be taken out again.
 */
#include "internal/ipc/ipc.h"

#include "internal/base/record.h"

namespace stavel::ipc {

using base::Fields;
using base::Json;
using base::Omit;
using base::OrderedJson;

// ---- the records' fields, each written once for both directions -------------

const Fields<Server>& FieldsOf(const Server*) {
  // Built once, on the first call, even when several threads arrive together; later calls share
  // it. The unnamed pointer parameter only selects the overload and is not read. The other tables
  // work the same way.
  static const Fields<Server> f = [] {
    Fields<Server> f("Server");
    // Alive is optional, and only an unset one counts as empty: false is still written, while a
    // Delay of 0 is left out. A server {"B", false, 0, "timeout"} gives name, alive and error.
    f.Add("name", &Server::Name)
        .Add("alive", &Server::Alive, Omit::Empty)
        .Add("delay_ms", &Server::Delay, Omit::Empty)
        .Add("error", &Server::Error, Omit::Empty);
    return f;
  }();
  return f;
}

const Fields<Access>& FieldsOf(const Access*) {
  static const Fields<Access> f = [] {
    Fields<Access> f("Access");
    // The counters and limits have no omit rule, so a reader sees an explicit 0 for them. ResetsAt
    // is a plain time, left out while it is the zero time; ExpiresAt is left out while unset.
    f.Add("active", &Access::Active)
        .Add("reason", &Access::Reason, Omit::Empty)
        .Add("plan", &Access::Plan, Omit::Empty)
        .Add("expires_at", &Access::ExpiresAt, Omit::Empty)
        .Add("traffic_used", &Access::TrafficUsed)
        .Add("traffic_limit", &Access::TrafficLimit)
        .Add("resets_at", &Access::ResetsAt, Omit::Empty)
        .Add("device_limit", &Access::DeviceLimit)
        .Add("devices", &Access::Devices);
    return f;
  }();
  return f;
}

const Fields<Device>& FieldsOf(const Device*) {
  static const Fields<Device> f = [] {
    Fields<Device> f("Device");
    f.Add("id", &Device::ID).Add("name", &Device::Name).Add("within_limit", &Device::WithinLimit);
    return f;
  }();
  return f;
}

const Fields<Geosite>& FieldsOf(const Geosite*) {
  static const Fields<Geosite> f = [] {
    Fields<Geosite> f("Geosite");
    // Nothing is omitted here: an Updated that was not set is written as 0001-01-01T00:00:00Z.
    f.Add("version", &Geosite::Version)
        .Add("updated", &Geosite::Updated)
        .Add("categories", &Geosite::Categories);
    return f;
  }();
  return f;
}

const Fields<Update>& FieldsOf(const Update*) {
  static const Fields<Update> f = [] {
    Fields<Update> f("Update");
    // An empty Update still writes installable and page_url, so an update that is present but
    // blank differs from an absent one. A Progress of 0 is left out even when State is set.
    f.Add("version", &Update::Version, Omit::Empty)
        .Add("changelog", &Update::Changelog, Omit::Empty)
        .Add("mandatory", &Update::Mandatory, Omit::Empty)
        .Add("installable", &Update::Installable)
        .Add("page_url", &Update::PageURL)
        .Add("state", &Update::State, Omit::Empty)
        .Add("progress", &Update::Progress, Omit::Empty)
        .Add("error", &Update::Error, Omit::Empty)
        .Add("checked", &Update::Checked, Omit::Empty);
    return f;
  }();
  return f;
}

const Fields<Rule>& FieldsOf(const Rule*) {
  static const Fields<Rule> f = [] {
    Fields<Rule> f("Rule");
    // Empty Values are written as [], not left out.
    f.Add("kind", &Rule::Kind).Add("values", &Rule::Values).Add("action", &Rule::Action);
    return f;
  }();
  return f;
}

const Fields<Routing>& FieldsOf(const Routing*) {
  static const Fields<Routing> f = [] {
    Fields<Routing> f("Routing");
    // An empty Default is left out when a Routing is written by itself; the status table fills it
    // in instead.
    f.Add("rules", &Routing::Rules)
        .Add("ru", &Routing::RU)
        .Add("default", &Routing::Default, Omit::Empty);
    return f;
  }();
  return f;
}

const Fields<Settings>& FieldsOf(const Settings*) {
  static const Fields<Settings> f = [] {
    Fields<Settings> f("Settings");
    // All three fields are optional, so a member left out means "not given". A Selected of "" or
    // an AutoConnect of false is a given value and is written.
    f.Add("selected", &Settings::Selected, Omit::Empty)
        .Add("auto_connect", &Settings::AutoConnect, Omit::Empty)
        .Add("routing", &Settings::Routing, Omit::Empty);
    return f;
  }();
  return f;
}

const Fields<Status>& FieldsOf(const Status*) {
  static const Fields<Status> f = [] {
    Fields<Status> f("Status");
    // Moving an Add call changes the text clients receive. Servers, selected, state, up and down
    // are written even when empty or zero; members with Omit::Empty appear only once they hold
    // something.
    f.Add("version", &Status::Version)
        .Add("daemon_version", &Status::DaemonVersion)
        .Add("core_version", &Status::CoreVersion)
        .Add("signed_in", &Status::SignedIn)
        .Add("email", &Status::Email, Omit::Empty)
        .Add("login", &Status::Login, Omit::Empty)
        .Add("access", &Status::Access, Omit::Empty)
        .Add("device", &Status::Device, Omit::Empty)
        .Add("servers", &Status::Servers)
        .Add("selected", &Status::Selected)
        .Add("auto_connect", &Status::AutoConnect)
        .Add("state", &Status::State)
        .Add("active", &Status::Active, Omit::Empty)
        .Add("connected_at", &Status::ConnectedAt, Omit::Empty)
        .Add("up", &Status::Up)
        .Add("down", &Status::Down)
        .Add("error", &Status::Error, Omit::Empty)
        .Add("error_code", &Status::ErrorCode, Omit::Empty)
        .Add("refreshed", &Status::Refreshed, Omit::Empty)
        // The status never shows an empty default: clients read it as
        // written.
        .Add("routing", &Status::Routing,
             [](const Status& s) -> std::optional<OrderedJson> {
               // Works on a copy, so writing a status leaves its own Default as it was. With
               // Default "" the copy gets "proxy", which is not empty, and so the omit rule of
               // Routing's table keeps the member.
               ipc::Routing r = s.Routing;
               r.Default = r.Otherwise();
               return ToJson(r);
             })
        .Add("geosite", &Status::Geosite, Omit::Empty)
        .Add("update", &Status::Update, Omit::Empty);
    return f;
  }();
  return f;
}

const Fields<Problem>& FieldsOf(const Problem*) {
  static const Fields<Problem> f = [] {
    Fields<Problem> f("Problem");
    // Both members are written even when empty, so a reader of a failure finds code and message.
    f.Add("code", &Problem::Code).Add("message", &Problem::Message);
    return f;
  }();
  return f;
}

namespace {

// The address is passed only for its type, which chooses the FieldsOf overload. A new record needs
// such an overload as well as its ToJson and FromJson below.
template <typename T>
OrderedJson write(const T& v) {
  return FieldsOf(&v).Write(v);
}
template <typename T>
base::Error read(const Json& j, T& v) {
  return FieldsOf(&v).Read(j, v);
}

}  // namespace

std::string Routing::Otherwise() const { return Default.empty() ? "proxy" : Default; }

base::Error ProblemError(Problem p) {
  // The text is copied out before p is moved into the payload; the two must not share one call,
  // where the move could come first.
  std::string text = p.Message;
  return base::Error::WithPayload(std::move(text), std::move(p));
}

base::Error ProblemError(std::string code, std::string message) {
  return ProblemError(Problem{std::move(code), std::move(message)});
}

OrderedJson ToJson(const Server& v) { return write(v); }
OrderedJson ToJson(const Access& v) { return write(v); }
OrderedJson ToJson(const Device& v) { return write(v); }
OrderedJson ToJson(const Geosite& v) { return write(v); }
OrderedJson ToJson(const Update& v) { return write(v); }
OrderedJson ToJson(const Rule& v) { return write(v); }
OrderedJson ToJson(const Routing& v) { return write(v); }
OrderedJson ToJson(const Settings& v) { return write(v); }
OrderedJson ToJson(const Status& v) { return write(v); }
OrderedJson ToJson(const Problem& v) { return write(v); }

// Encode and Decode in the header reach these by overload, so the set here must match the records
// they are used with.
base::Error FromJson(const Json& j, Server& v) { return read(j, v); }
base::Error FromJson(const Json& j, Access& v) { return read(j, v); }
base::Error FromJson(const Json& j, Device& v) { return read(j, v); }
base::Error FromJson(const Json& j, Geosite& v) { return read(j, v); }
base::Error FromJson(const Json& j, Update& v) { return read(j, v); }
base::Error FromJson(const Json& j, Rule& v) { return read(j, v); }
base::Error FromJson(const Json& j, Routing& v) { return read(j, v); }
base::Error FromJson(const Json& j, Settings& v) { return read(j, v); }
base::Error FromJson(const Json& j, Status& v) { return read(j, v); }
base::Error FromJson(const Json& j, Problem& v) { return read(j, v); }

}  // namespace stavel::ipc
