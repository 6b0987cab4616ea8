# comment
Debug = true
MaxRoutines = 7 // another
/* block
comment */
LogConfig {
  Filename = "/var/log/v.log"
  Format = "json"
}
Servers { URL = "a", Pass = "x\"y\u00e9" }
Servers { URL = "b" }
Labeled "first" "second" { k = [1, 0x1f, -2.5e3, true, { n = "v" }] }
text = <<EOF
line one
EOF
