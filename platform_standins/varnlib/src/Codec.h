#pragma once
// Wire codec of the varn protocol (docs/varn-protocol.md).
namespace tq::varn::codec {}
