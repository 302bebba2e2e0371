// Small stateless HTTP routines of the web server, one unit per concern:
// request targets, globs, media types, dates, entity tags, Range values,
// HTML escaping and reason phrases. Used by the router, the static
// responder, the response writer and the request reader. Nothing here keeps
// state, touches the network or throws.
#pragma once

#include "common/text_util.hpp"
#include "srv_date.hpp"
#include "srv_escape.hpp"
#include "srv_etag.hpp"
#include "srv_glob.hpp"
#include "srv_mime.hpp"
#include "srv_range.hpp"
#include "srv_target.hpp"
