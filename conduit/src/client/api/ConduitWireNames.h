// ConduitWireNames: the names that a Conduit client and a Conduit server must spell alike, in
// one place: the remote-call method names of the node and base APIs, the attribute names of
// their attribute-stream requests and replies, the clip format's attribute names and the
// translation tables' names. The client calls (ConduitNodeClientAPI, ConduitBaseClientAPI,
// the connection and discovery client) and the server's method tables (ConduitNodeServerAPI,
// ConduitBaseServerAPI) use these constants, so a rename changes both sides at once.
//
// The texts are the wire's and must not change: a peer built elsewhere spells them the same.
#pragma once

// Remote-call method names.
namespace ConduitMethod {
// The node API.
inline constexpr char GetRootNode[] = "GetRootNode";
inline constexpr char GetParentNode[] = "GetParentNode";
inline constexpr char CreateNode[] = "CreateNode";
inline constexpr char CreateNodeEx[] = "CreateNodeEx";
inline constexpr char RenameNode[] = "RenameNode";
inline constexpr char DestroyNode[] = "DestroyNode";
inline constexpr char GetChildren[] = "GetChildren";
inline constexpr char GetChildrenEx[] = "GetChildrenEx";
inline constexpr char GetNodeType[] = "GetNodeType";
inline constexpr char GetNodeTypeStr[] = "GetNodeTypeStr";
inline constexpr char GetDisplayName[] = "GetDisplayName";
inline constexpr char GetDisplayNameEx[] = "GetDisplayNameEx";
inline constexpr char AllocateFrames[] = "AllocateFrames";
inline constexpr char AllocateFramesEx[] = "AllocateFramesEx";
inline constexpr char GetFrames[] = "GetFrames";
inline constexpr char GetFramesEx[] = "GetFramesEx";
inline constexpr char GetFramePaths[] = "GetFramePaths";
inline constexpr char GetFramePathsEx[] = "GetFramePathsEx";
inline constexpr char SetFramePaths[] = "SetFramePaths";
inline constexpr char SetFramePathsEx[] = "SetFramePathsEx";
inline constexpr char GetClipFormat[] = "GetClipFormat";
inline constexpr char GetNbReadAheads[] = "GetNbReadAheads";
inline constexpr char QueryNodePlugInVendor[] = "QueryNodePlugInVendor";
inline constexpr char QueryNodePlugInVersion[] = "QueryNodePlugInVersion";
inline constexpr char QueryNodePlugInProduct[] = "QueryNodePlugInProduct";
inline constexpr char GetStorageId[] = "GetStorageId";
inline constexpr char GetMetaData[] = "GetMetaData";
inline constexpr char SetMetaData[] = "SetMetaData";
inline constexpr char QueryMetaDataSupport[] = "QueryMetaDataSupport";
inline constexpr char GetStreamId[] = "GetStreamId";

// The base API.
inline constexpr char Ping[] = "Ping";
inline constexpr char QueryVersion[] = "QueryVersion";
inline constexpr char Shutdown[] = "Shutdown";
inline constexpr char GetDaemonInfo[] = "GetDaemonInfo";
inline constexpr char GetDaemonList[] = "GetDaemonList";
inline constexpr char TranslatePaths[] = "TranslatePaths";
inline constexpr char GetTranslationGroups[] = "GetTranslationGroups";
inline constexpr char GetHostTranslations[] = "GetHostTranslations";
inline constexpr char GetOsTypeTranslations[] = "GetOsTypeTranslations";
inline constexpr char RegisterEvents[] = "RegisterEvents";
inline constexpr char UnregisterEvents[] = "UnregisterEvents";

// The call a server makes on a client's event server for each node event it registered.
inline constexpr char NodeEvent[] = "NodeEvent";
}  // namespace ConduitMethod

// Attribute names of the attribute-stream requests and replies (the "Ex" node methods and the
// event registration). Each is required where the server reads it, except ExType, which
// createNodeEx sends only for a non-empty type.
namespace ConduitParam {
inline constexpr char Node[] = "Node";
inline constexpr char Parent[] = "Parent";
inline constexpr char DisplayName[] = "Displ";
inline constexpr char Type[] = "Type";
inline constexpr char ExType[] = "ExType";
inline constexpr char Format[] = "Fmt";
inline constexpr char NumFrames[] = "NumFrames";
inline constexpr char Paths[] = "Paths";
inline constexpr char HostName[] = "HostName";
inline constexpr char OSType[] = "OSType";
inline constexpr char OSVersion[] = "OSVersion";
// One child of the GetChildrenEx reply: its id (and its display name, DisplayName).
inline constexpr char Id[] = "Id";
// RegisterEvents and UnregisterEvents.
inline constexpr char Port[] = "Port";
inline constexpr char Connection[] = "Connection";
inline constexpr char Subject[] = "Subject";
}  // namespace ConduitParam

// The clip format as an attribute stream (the Fmt attribute).
namespace ConduitClipParam {
inline constexpr char Width[] = "w";
inline constexpr char Height[] = "h";
inline constexpr char BitsPerPixel[] = "bpp";
inline constexpr char NumChannels[] = "nch";
inline constexpr char FrameBufferSize[] = "sz";
inline constexpr char PixelRatio[] = "asp";
inline constexpr char FrameRate[] = "rate";
inline constexpr char FormatTag[] = "fmt";
inline constexpr char ScanFormat[] = "scan";
inline constexpr char MetaDataTag[] = "metag";
inline constexpr char MetaData[] = "meta";
}  // namespace ConduitClipParam

// The translation tables of GetTranslationGroups, GetHostTranslations and
// GetOsTypeTranslations: a count, then entry i under the name "i".
namespace ConduitTranslationParam {
inline constexpr char NumGroups[] = "numGroups";
inline constexpr char NumHostTranslations[] = "numHostTranslations";
inline constexpr char NumOsTypeTranslations[] = "numOsTypeTranslations";
inline constexpr char SrcHost[] = "srcHost";
inline constexpr char DstHost[] = "dstHost";
inline constexpr char SrcType[] = "srcType";
inline constexpr char DstType[] = "dstType";
inline constexpr char SrcPath[] = "srcPath";
inline constexpr char DstPath[] = "dstPath";
}  // namespace ConduitTranslationParam
