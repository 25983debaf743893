# test_costs.cmake: about how many seconds the long test entries take (sanitizer build, a loaded
# machine). ctest starts the costliest first, so on few processors a long entry does not start
# last and run alone at the end. A fresh build folder has no timings of its own yet; once ctest
# has run there, it goes by what it measured. Included by the configure and by
# gtest_suites.cmake (a change here reaches a test program's entries when it is next linked).
set(yw_test_costs
  yw_e2e_test.ShareIdleSession 320
  yw_e2e_test.Ten/ShareLinkLosses 220
  yw_e2e_test.ShareSilentHandshake 140
  yw_e2e_test.ShareVerificationWindow 140
  panel_e2e 113
  yw_e2e_test.ShareLongCut 110
  yw_e2e_test.ShareRelayResume 90
  yw_e2e_test.ShareRulesBurst 50
  yw_e2e_test.ShareRelayJoin 40
  yw_peer_holepunch_test.HolePunching 83
  yw_e2e_test.SignIn 78
  yw_real_agents_test.Programs/Turns 74
  yw_e2e_test.Pairing 70
  yw_e2e_test.ShareThroughRelay 70
  yw_peer_test.Loopback/QuicEchoProcessTest 69
  yw_e2e_test.Away 66
  yw_peer_test.EndpointTest 54
  yw_e2e_test.ShareBusyTurn 60
  yw_e2e_test.ShareBetweenServices 51
  yw_peer_relay_test.RelayTransportEcho 48
  yw_daemon_test.UpdaterTest 40
  yw_sharing_test.ShareManagerTest 55
  yw_sharing_test.ShareStalledPath 50
  yw_peer_test.RouterTest 36
  yw_e2e_test.Routines 35
  yw_daemon_test.NotifierTest 32
  yw_daemon_test.PhoneLinkTest 27
  yw_peer_portmap_test.PortmapInNamespace 22
)

# Suites whose tests each get an entry of their own (named suite.test), as long runs of one
# case that finish sooner side by side; a suite's cost above is each entry's.
set(yw_split_suites
  yw_e2e_test.Ten/ShareLinkLosses
)

# yw_test_cost(name out): the entry's cost, or empty for a short one.
function(yw_test_cost name out)
  list(FIND yw_test_costs "${name}" i)
  set(cost "")
  if(i GREATER_EQUAL 0)
    math(EXPR i "${i} + 1")
    list(GET yw_test_costs ${i} cost)
  endif()
  set(${out} "${cost}" PARENT_SCOPE)
endfunction()
