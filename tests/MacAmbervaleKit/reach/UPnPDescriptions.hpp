#pragma once

#include <string>

namespace velto::test {

// Device descriptions as gateways write them, cut down to what the mapper
// reads; "{base}" stands for the serving address.

// A version 1 gateway: WANIPConnection:1 beside a WANPPPConnection:1, a
// relative control URL, no URLBase.
inline const std::string kDescriptionV1 = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
        <controlURL>/ctl/L3F</controlURL>
      </service>
      <service>
        <serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
        <controlURL>/ctl/PPP</controlURL>
      </service>
      <service>
        <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
        <controlURL> /ctl/IPConn </controlURL>
      </service>
    </serviceList>
  </device>
</root>)";

// A version 2 gateway whose tags carry a "d:" prefix, with an absolute
// control URL.
inline const std::string kDescriptionV2Prefixed = R"(<?xml version="1.0"?>
<d:root xmlns:d="urn:schemas-upnp-org:device-1-0">
  <d:device><d:serviceList>
    <d:service>
      <d:serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</d:serviceType>
      <d:controlURL>/ctl/v1</d:controlURL>
    </d:service>
    <d:service>
      <d:serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</d:serviceType>
      <d:controlURL>{base}/ctl/v2</d:controlURL>
    </d:service>
  </d:serviceList></d:device>
</d:root>)";

}  // namespace velto::test
