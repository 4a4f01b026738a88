talmira_plain_tests()
