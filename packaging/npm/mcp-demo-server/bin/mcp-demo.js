#!/usr/bin/env node
// mcp-demo (also installed as mcp-demo-server): the MCP server over standard input and output.
'use strict';
require('../lib/launch.js').launch('mcp-demo');
