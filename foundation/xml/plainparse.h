// A quick parse of the plain form most documents take, into the nodes TinyXML builds.
//
// TinyXML reads text one character at a time (each appended to the node's string) and keeps
// a row and column for every node: a job document of a few megabytes took it most of the
// job's intake. This parser builds the same nodes (elements, their attributes in order,
// texts with the references resolved, comments, a leading declaration) for documents that
// use only: ASCII names, quoted attributes, well-formed UTF-8 text, the five named entities
// and numeric character references ("&#x41;", "&#65;"), comments ("<!--" to the first
// "-->", kept byte for byte), with element white space kept as the layer keeps it (text
// that is only white space is dropped). Anything else (CDATA, other "<!" forms, document
// types, processing instructions, carriage returns, unquoted or repeated attributes, more
// than kXmlAttributeLimit attributes on an element, a '&' that begins no reference,
// byte-order marks, stray top-level text, an unfinished document) it declines, and the caller parses the document with TinyXML. Nodes
// carry no row and column. It reads nested elements by recursion, so it also declines a
// document that opens more than limit elements at once, before it recurses any deeper (the
// caller's parse then refuses it). Given a stop (parsestop.h), it takes a step for each
// element and each node of an element's content, and a stop asked for declines the text.
#pragma once

#include <tinyxml.h>

#include <string>
#include <vector>

#include "foundation/xml/depthparse.h"
#include "foundation/xml/parsestop.h"

// Parses UTF-8 text into the empty document. Returns the position after the last top-level
// node (only white space follows it), or null when the text is not in the plain form, nests
// deeper than limit or the stop ended the parse (stop->Stopped() tells); the document is then
// empty again. With unread (the names of the elements from the root down to one element),
// that element's content is kept as its markup where it is in the form keptmarkup.h reads.
const char* nrParsePlainXml(const char* text, TiXmlDocument& document, int limit = kXmlNestingLimit,
                            nrXmlParseStop* stop = nullptr, const std::vector<std::string>* unread = nullptr);
