<?php
// Demo PHP page of the shipped configuration.
header('Content-Type: text/plain; charset=utf-8');
$name = isset($_GET['name']) ? $_GET['name'] : 'world';
echo 'Hello, ', htmlspecialchars($name, ENT_QUOTES, 'UTF-8'), ', from PHP ', PHP_VERSION, "\n";
