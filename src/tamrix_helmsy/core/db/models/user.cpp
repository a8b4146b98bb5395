// tamrix_helmsy.core.db.models.user: the users of the library database and the local
// default user.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::user {

using bridge::ClassDef;
using bridge::Function;
using namespace pybind11::literals;

namespace {

constexpr const char *kDefaultUser = "demo";
constexpr const char *kHashScheme = "pbkdf2_sha256";
constexpr int kHashIterations = 600000;

py::object get_session() {
    return bridge::import_attr("tamrix_helmsy.core.db.models.session", "get_session")();
}

py::bytes derive(const std::string &password, py::bytes salt, int iterations) {
    return bridge::import_attr("hashlib", "pbkdf2_hmac")("sha256", py::bytes(password), salt,
                                                         iterations);
}

// "pbkdf2_sha256$<iterations>$<salt hex>$<digest hex>": passwords are never kept in clear.
std::string hash_password(const std::string &password) {
    py::bytes salt = bridge::import_attr("os", "urandom")(16);
    py::bytes digest = derive(password, salt, kHashIterations);
    return std::string(kHashScheme) + "$" + std::to_string(kHashIterations) + "$" +
           salt.attr("hex")().cast<std::string>() + "$" + digest.attr("hex")().cast<std::string>();
}

bool verify_password(const std::string &stored, const std::string &candidate) {
    py::list parts = py::str(stored).attr("split")("$");
    if (py::len(parts) != 4 || parts[0].cast<std::string>() != kHashScheme) {
        return false;
    }
    int iterations = 0;
    py::bytes salt;
    try {
        iterations = py::int_(parts[1]).cast<int>();
        salt = bridge::import_attr("builtins", "bytes").attr("fromhex")(parts[2]);
    } catch (py::error_already_set &) {
        return false;
    }
    py::bytes digest = derive(candidate, salt, iterations);
    return bridge::import_attr("hmac", "compare_digest")(digest.attr("hex")(), parts[3])
        .cast<bool>();
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Users";
    record_namespace(m);
    bridge::import_names(m, "sqlalchemy.orm", {"validates"});
    py::tuple fields = py::make_tuple("id", "username", "full_name", "is_active", "roles");

    ClassDef("User")
        .doc("Stored record of a user of the library.")
        .bases("Base")
        .attr("__tablename__", py::str("users"))
        .field("id", "Mapped[int]", expr(m, "mapped_column(Integer, primary_key=True, index=True)"))
        // Unique, so the default user cannot be created twice by concurrent first uses.
        .field("username", "Mapped[Optional[str]]", expr(m, "mapped_column(String, unique=True)"))
        .field("password", "Mapped[Optional[str]]", expr(m, "mapped_column(String, nullable=True)"))
        .field("full_name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("is_active", "Mapped[Optional[bool]]",
               expr(m, "mapped_column(Boolean, default=True, server_default='true')"))
        .field("roles", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("created", "Mapped[Optional[datetime]]", created_column(m))
        .field("modified", "Mapped[Optional[datetime]]", modified_column(m))
        .decorated(Function("_hash_password", "self, key, value")
                       .doc("Passwords are stored as salted hashes, never in clear")
                       .impl([](py::object, py::object, py::object value) {
                           if (value.is_none()) {
                               return value;
                           }
                           return py::object(
                               py::str(hash_password(py::str(value).cast<std::string>())));
                       }),
                   {expr(m, "validates('password')")})
        .method(Function("verify_password", "self, candidate: str")
                    .returns("bool")
                    .doc("Whether candidate is the user's password")
                    .impl([](py::object self, py::object candidate) {
                        py::object stored = self.attr("password");
                        if (stored.is_none() || candidate.is_none()) {
                            return false;
                        }
                        return verify_password(stored.cast<std::string>(),
                                               py::str(candidate).cast<std::string>());
                    }))
        .classmethod(Function("get_current_user", "cls, session")
                         .doc("Default user is 'demo'")
                         .impl([](py::object cls, py::object session) {
                             py::object found = session.attr("query")(cls)
                                                    .attr("filter_by")("username"_a = kDefaultUser)
                                                    .attr("one_or_none")();
                             if (!found.is_none()) {
                                 return found;
                             }
                             py::object user = bridge::import_attr(
                                 "tamrix_helmsy.core.db.models.base",
                                 "find_or_create")(session, cls, "username"_a = kDefaultUser);
                             session.attr("commit")();
                             return user;
                         }))
        .classmethod(Function("lookup", "cls, username: str")
                         .impl([](py::object cls, py::object username) {
                             return get_session()
                                 .attr("query")(cls)
                                 .attr("filter")(cls.attr("username").attr("__eq__")(username))
                                 .attr("one_or_none")();
                         })
                         .doc("The user with the user name `username`, or None."))
        .classmethod(Function("identify", "cls, user_id: str")
                         .impl([](py::object cls, py::object user_id) {
                             return get_session().attr("get")(cls, user_id);
                         })
                         .doc("The user with the id `user_id`, or None."))
        .property(Function("rolenames", "self")
                      .returns("List[str]")
                      .impl([](py::object self) {
                          py::object roles = self.attr("roles");
                          if (roles.is_none()) {
                              return py::list();
                          }
                          return py::list(roles.attr("split")(","));
                      })
                      .doc("The names of the user's roles, from its comma-separated roles text."))
        .property(Function("identity", "self")
                      .impl([](py::object self) { return self.attr("id"); })
                      .doc("The user's id."))
        .method(Function("__repr__", "self").returns("str").impl([](py::object self) {
            return "<User [" + bridge::str(self.attr("id")) + "] " +
                   bridge::str(self.attr("username")) + " \"" +
                   bridge::str(self.attr("full_name")) + "\">";
        }))
        .method(Function("__json__", "self").impl([fields](py::object) { return fields; }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.user",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::user
