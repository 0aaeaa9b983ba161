#pragma once

#include <string>
#include <variant>

// The dialog the workspace has open: one variant per dialog, with its target.
namespace zirk::app::workspace {

namespace modal {
struct CreateServer {
  bool operator==(const CreateServer&) const = default;
};
struct CreateChannel {
  std::string space_id;
  std::string space_name;
  bool operator==(const CreateChannel&) const = default;
};
struct Invite {
  std::string room_id;
  std::string name;
  bool operator==(const Invite&) const = default;
};
struct NewDm {
  bool operator==(const NewDm&) const = default;
};
struct LeaveServer {
  std::string space_id;
  std::string name;
  bool operator==(const LeaveServer&) const = default;
};
// The profile dialog.
struct Security {
  bool operator==(const Security&) const = default;
};
// Privacy and encryption; `welcome` when the workspace opened it by itself after sign-in.
struct Protection {
  bool welcome = false;
  bool operator==(const Protection&) const = default;
};
struct DeleteAccount {
  bool operator==(const DeleteAccount&) const = default;
};
struct SignOut {
  bool operator==(const SignOut&) const = default;
};
}  // namespace modal

using Modal = std::variant<modal::CreateServer, modal::CreateChannel, modal::Invite, modal::NewDm, modal::LeaveServer,
                           modal::Security, modal::Protection, modal::DeleteAccount, modal::SignOut>;

// The variant's name and each field with its value, in order: `Invite { room_id: "!a:x", name: "General" }`. The
// workspace keys the dialog host with it, so that another dialog or another target mounts a fresh one.
std::string debug_text(const Modal& modal);

}  // namespace zirk::app::workspace
