// One stock check of the fuel card: POST the fixed form to the shop's
// inventory-check endpoint, take the figure out of the answer and hand one
// report line to the log.
//
// Threading: query_inventory runs on a worker thread of its own each time and
// keeps no state between runs. endpoint_url_from_environment reads the
// environment, so it belongs to start-up, before any thread may change it.
#pragma once

#include <optional>
#include <string_view>

#include "text/text.h"
#include "web/web_request.h"

namespace fuelcard {

inline constexpr std::string_view inventory_path = "/exchangecenter/orderCheckInventory.jhtml";
inline constexpr std::string_view fuel_card_product_id = "1000000000005053";
inline constexpr std::string_view fuel_card_inventory_id = "1000000019150234";
inline constexpr std::string_view inventory_form =
    "productId=1000000000005053&inventoryId=1000000019150234";
// The stock figure is the text between these, searched from the answer's start.
inline constexpr std::string_view figure_start_marker = "invent\":";
inline constexpr std::string_view figure_end_marker = ",";

// Receives one report line; returns once the line is in the log.
using AppendLogText = void (*)(const Text& line);

// The shop host built into the tool (host or host:port).
std::string_view built_in_shop_host();

// A plain host or host:port (DNS name or IPv4 address, port 1..65535):
// nothing that could change the URL it is put into.
bool is_plain_host(std::string_view host);

// The shop host to use: the environment override when one is given (a null
// pointer means none; an empty text is given and refused), else the built-in
// host. Nothing when the chosen host is not a plain host.
std::optional<Text> shop_host(const char* environment_override);

// "http://" + host + inventory_path.
Text inventory_url(std::string_view host);

// The environment variable whose value, when set, replaces the built-in host.
inline constexpr const char* shop_host_variable = "FUELCARD_SHOP_HOST";

// The inventory URL of the shop host chosen as shop_host does, from the
// environment variable shop_host_variable. Nothing when that host is not plain.
// With FUELCARD_SHOP_HOST=shop:81 it gives
// "http://shop:81/exchangecenter/orderCheckInventory.jhtml".
std::optional<Text> endpoint_url_from_environment();

// The web_request arguments of one inventory check: a POST of the form for
// the given product and inventory ids (decimal digits) to endpoint_url, with
// the URL text as the extra header text; everything else left at its default.
// inventory_request_args(url, fuel_card_product_id, fuel_card_inventory_id)
// is the window's request.
WebRequestArgs inventory_request_args(const Text& endpoint_url, std::string_view product_id,
                                      std::string_view inventory_id);

// One run: request, figure, report line, one append whatever happened.
void query_inventory(const Text& endpoint_url, AppendLogText append_log_text);

}  // namespace fuelcard
