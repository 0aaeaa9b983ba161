#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "reactive/node.hpp"
#include "reactive/scope.hpp"

namespace zirk::app::avatar {

// The program's line icons, in the order of their table.
enum class IconKind : std::uint8_t {
  Lock,
  LockOpen,
  Users,
  LogOut,
  MessageSquare,
  Grid,
  PlusCircle,
  UserCircle,
  Video,
  Camera,
  Smartphone,
  VideoOff,
  Monitor,
  Plus,
  Hash,
  AtSign,
  DownChevron,
  LeftChevron,
  RightChevron,
  Send,
  ShieldCheck,
  ShieldAlert,
  X,
  AlertCircle,
  Clock,
  Settings,
  Download,
  File,
  UserPlus,
  Copy,
  Check,
  Paperclip,
  Phone,
  PhoneOff,
  Mic,
  MicOff,
  Volume,
  Trash,
};

inline constexpr std::size_t icon_count = 38;

// The inner SVG markup of each icon (self-closing elements in a 24 x 24 view box, drawn with the wrapper's stroke).
extern const std::array<std::string_view, icon_count> ICON_SVG;

struct IconProps {
  IconKind icon = IconKind::Lock;
  // Appended to "icon".
  std::string class_name;
  friend bool operator==(const IconProps&, const IconProps&) = default;
};

// A span with the class "icon {class}" holding the icon as inline SVG stroked in the text colour and hidden from
// screen readers.
reactive::Node Icon(reactive::Scope& scope, const IconProps& props);

// The Icon component node.
reactive::Node icon(IconKind kind, std::string class_name = {});

}  // namespace zirk::app::avatar
