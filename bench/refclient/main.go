// refclient: the reference client for the benchmarks. It makes the same calls
// as the poweroff command and as the throughput client (bench/throughput.cc),
// with grpc-go, against the same gateway, so that bench/run.sh can run them
// side by side. Built offline in GOPATH mode from Debian's packages (see
// bench/run.sh).
//
//	refclient oneshot -certs DIR -socket PATH
//	    one process as poweroff: mTLS on the Unix socket, one Shutdown call, close
//	refclient unary -threads N -seconds S (-certs DIR -socket PATH | -tcp HOST:PORT)
//	    Shutdown calls from N goroutines on one connection; prints calls/s
//	refclient stream -seconds S [-warm N] (-certs DIR -socket PATH | -tcp HOST:PORT)
//	    reads LatestMessage streams to their end; prints MB/s. With -warm, first
//	    makes Shutdown calls from N goroutines for a second
//	refclient streams -n N -seconds S (-certs DIR -socket PATH | -tcp HOST:PORT)
//	    opens N LatestMessage streams on one connection that the gateway holds
//	    open, reads the first message of each, holds them all for S seconds;
//	    prints the process's threads and peak RSS
//	refclient gateway -certs DIR -socket PATH -tcp HOST:PORT -reply FILE -repeat N
//	    a gateway in grpc-go: mTLS on the socket and plaintext on the TCP
//	    address; Shutdown answers an empty message, LatestMessage streams the
//	    bytes of FILE N times, or, asked with the metadata entry
//	    vlk-bench-hold, sends one empty message and holds the stream open
//	    until the client ends it
//	refclient pair -runs N -a "CMD ARGS" -b "CMD ARGS"
//	    runs A and B alternately, N times each; prints wall time and peak RSS
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"os/exec"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	"unicode/utf8"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/metadata"
	"google.golang.org/protobuf/encoding/protowire"
	"google.golang.org/protobuf/proto"
	"google.golang.org/protobuf/types/known/emptypb"
)

const (
	shutdownMethod = "/velkora.apis.common.BoxService/Shutdown"
	streamMethod   = "/velkora.apis.common.MessageService/LatestMessage"
	// The request metadata entry that asks the gateway to hold a stream open.
	holdKey = "vlk-bench-hold"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "refclient: "+format+"\n", args...)
	os.Exit(2)
}

// mtls builds what the library builds: the application's certificate and key,
// the box CA as the only root, the server's chain verified, its name not.
func mtls(dir string) credentials.TransportCredentials {
	pair, err := tls.LoadX509KeyPair(dir+"/app.crt", dir+"/app.key")
	if err != nil {
		fail("%v", err)
	}
	caPEM, err := ioutil.ReadFile(dir + "/box.crt")
	if err != nil {
		fail("%v", err)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(caPEM) {
		fail("%s/box.crt holds no certificate", dir)
	}
	return credentials.NewTLS(&tls.Config{
		Certificates:       []tls.Certificate{pair},
		InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				return errors.New("no server certificate")
			}
			certs := make([]*x509.Certificate, len(raw))
			for i, der := range raw {
				c, err := x509.ParseCertificate(der)
				if err != nil {
					return err
				}
				certs[i] = c
			}
			inter := x509.NewCertPool()
			for _, c := range certs[1:] {
				inter.AddCert(c)
			}
			_, err := certs[0].Verify(x509.VerifyOptions{Roots: roots, Intermediates: inter})
			return err
		},
	})
}

type target struct{ certs, socket, tcp *string }

func targetFlags(fs *flag.FlagSet) target {
	return target{
		certs:  fs.String("certs", "", "folder with box.crt, app.crt, app.key"),
		socket: fs.String("socket", "", "the gateway's Unix socket (mTLS)"),
		tcp:    fs.String("tcp", "", "HOST:PORT of the gateway in plaintext"),
	}
}

// dial opens one connection and waits until it is ready, as the library does.
func (t target) dial() *grpc.ClientConn {
	opts := []grpc.DialOption{grpc.WithBlock()}
	addr := *t.tcp
	if addr != "" {
		opts = append(opts, grpc.WithInsecure())
	} else {
		path := *t.socket
		opts = append(opts, grpc.WithTransportCredentials(mtls(*t.certs)),
			grpc.WithContextDialer(func(ctx context.Context, _ string) (net.Conn, error) {
				var d net.Dialer
				return d.DialContext(ctx, "unix", path)
			}))
		addr = "localhost"
	}
	conn, err := grpc.Dial(addr, opts...)
	if err != nil {
		fail("dial: %v", err)
	}
	return conn
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

func oneshot(args []string) {
	fs := flag.NewFlagSet("oneshot", flag.ExitOnError)
	t := targetFlags(fs)
	fs.Parse(args)
	conn := t.dial()
	// The outcome is dropped, as the command drops it.
	_ = conn.Invoke(context.Background(), shutdownMethod, &emptypb.Empty{}, &emptypb.Empty{})
	conn.Close()
}

// callFromGoroutines makes Shutdown calls from n goroutines for the given
// seconds and returns how many were made.
func callFromGoroutines(conn *grpc.ClientConn, n int, seconds float64) int64 {
	var calls int64
	var failed atomic.Value
	stop := time.Now().Add(time.Duration(seconds * float64(time.Second)))
	var wg sync.WaitGroup
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			var n int64
			for time.Now().Before(stop) {
				if err := conn.Invoke(context.Background(), shutdownMethod, &emptypb.Empty{}, &emptypb.Empty{}); err != nil {
					failed.Store(err)
					break
				}
				n++
			}
			atomic.AddInt64(&calls, n)
		}()
	}
	wg.Wait()
	if err := failed.Load(); err != nil {
		fail("call: %v", err)
	}
	return calls
}

func unary(args []string) {
	fs := flag.NewFlagSet("unary", flag.ExitOnError)
	t := targetFlags(fs)
	threads := fs.Int("threads", 1, "goroutines calling at once")
	seconds := fs.Float64("seconds", 3, "how long to call")
	fs.Parse(args)
	conn := t.dial()
	defer conn.Close()
	cpu0, t0 := cpuSeconds(), time.Now()
	calls := callFromGoroutines(conn, *threads, *seconds)
	wall, cpu := time.Since(t0).Seconds(), cpuSeconds()-cpu0
	fmt.Printf("calls/s %.0f cpu_us/call %.1f\n", float64(calls)/wall, cpu*1e6/float64(calls))
}

// msg stands for a received Msg: decoding walks every field, checks that
// string fields hold valid UTF-8, and keeps their bytes, as a generated type
// would.
type msg struct {
	fields [][]byte
	bytes  int
}

// codec encodes requests with the proto runtime and decodes replies into msg.
type codec struct{}

func (codec) Name() string { return "proto" }
func (codec) Marshal(v interface{}) ([]byte, error) {
	return proto.Marshal(v.(proto.Message))
}
func (codec) Unmarshal(data []byte, v interface{}) error {
	m := v.(*msg)
	m.fields = m.fields[:0]
	m.bytes = len(data)
	for len(data) > 0 {
		num, typ, n := protowire.ConsumeTag(data)
		if n < 0 {
			return protowire.ParseError(n)
		}
		data = data[n:]
		if typ == protowire.BytesType {
			b, n := protowire.ConsumeBytes(data)
			if n < 0 {
				return protowire.ParseError(n)
			}
			if !utf8.Valid(b) {
				return errors.New("invalid UTF-8")
			}
			m.fields = append(m.fields, append([]byte(nil), b...))
			data = data[n:]
			continue
		}
		n = protowire.ConsumeFieldValue(num, typ, data)
		if n < 0 {
			return protowire.ParseError(n)
		}
		data = data[n:]
	}
	return nil
}

// openStream starts a LatestMessage call and sends its one request.
func openStream(ctx context.Context, conn *grpc.ClientConn) (grpc.ClientStream, error) {
	s, err := conn.NewStream(ctx, &grpc.StreamDesc{ServerStreams: true}, streamMethod, grpc.ForceCodec(codec{}))
	if err == nil {
		err = s.SendMsg(&emptypb.Empty{})
	}
	if err == nil {
		err = s.CloseSend()
	}
	return s, err
}

func stream(args []string) {
	fs := flag.NewFlagSet("stream", flag.ExitOnError)
	t := targetFlags(fs)
	seconds := fs.Float64("seconds", 3, "how long to read streams")
	warm := fs.Int("warm", 0, "goroutines making unary calls for a second first")
	fs.Parse(args)
	conn := t.dial()
	defer conn.Close()
	if *warm > 0 {
		callFromGoroutines(conn, *warm, 1)
	}
	var total int64
	var messages int64
	stop := time.Now().Add(time.Duration(*seconds * float64(time.Second)))
	cpu0, t0 := cpuSeconds(), time.Now()
	for time.Now().Before(stop) {
		s, err := openStream(context.Background(), conn)
		if err != nil {
			fail("stream: %v", err)
		}
		for {
			var m msg
			err := s.RecvMsg(&m)
			if err == io.EOF {
				break
			}
			if err != nil {
				fail("stream: %v", err)
			}
			total += int64(m.bytes)
			messages++
		}
	}
	wall, cpu := time.Since(t0).Seconds(), cpuSeconds()-cpu0
	fmt.Printf("MB/s %.1f cpu_us/MB %.0f messages %d\n", float64(total)/1e6/wall, cpu*1e6/(float64(total)/1e6), messages)
}

// osThreads is the number of the process's threads.
func osThreads() int {
	entries, err := ioutil.ReadDir("/proc/self/task")
	if err != nil {
		fail("%v", err)
	}
	return len(entries)
}

func streams(args []string) {
	fs := flag.NewFlagSet("streams", flag.ExitOnError)
	t := targetFlags(fs)
	n := fs.Int("n", 1000, "streams to hold open")
	seconds := fs.Float64("seconds", 3, "how long to hold them")
	fs.Parse(args)
	conn := t.dial()
	defer conn.Close()
	ctx, cancel := context.WithCancel(metadata.AppendToOutgoingContext(context.Background(), holdKey, "1"))
	var opened sync.WaitGroup
	for i := 0; i < *n; i++ {
		opened.Add(1)
		go func() {
			s, err := openStream(ctx, conn)
			var m msg
			if err == nil {
				err = s.RecvMsg(&m)
			}
			if err != nil {
				fail("stream: %v", err)
			}
			opened.Done()
			// Held until the context ends.
			s.RecvMsg(&m)
		}()
	}
	opened.Wait()
	time.Sleep(time.Duration(*seconds * float64(time.Second)))
	threads := osThreads()
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	cancel()
	fmt.Printf("streams %d threads %d peak_rss_kib %d\n", *n, threads, ru.Maxrss)
}

// raw carries encoded messages through the gateway untouched.
type raw []byte

type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) { return *v.(*raw), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*v.(*raw) = append((*v.(*raw))[:0], data...)
	return nil
}
func (rawCodec) String() string { return "raw" }

func gateway(args []string) {
	fs := flag.NewFlagSet("gateway", flag.ExitOnError)
	certs := fs.String("certs", "", "folder with gateway.crt, gateway.key and box.crt")
	socket := fs.String("socket", "", "Unix socket to serve with mTLS")
	tcp := fs.String("tcp", "", "HOST:PORT to serve in plaintext")
	replyFile := fs.String("reply", "", "one encoded message of LatestMessage's stream")
	repeat := fs.Int("repeat", 160, "messages in a LatestMessage stream")
	fs.Parse(args)
	reply, err := ioutil.ReadFile(*replyFile)
	if err != nil {
		fail("%v", err)
	}
	handler := func(_ interface{}, stream grpc.ServerStream) error {
		method, _ := grpc.MethodFromServerStream(stream)
		var request raw
		if err := stream.RecvMsg(&request); err != nil {
			return err
		}
		if method != streamMethod {
			empty := raw{}
			return stream.SendMsg(&empty)
		}
		if md, _ := metadata.FromIncomingContext(stream.Context()); len(md.Get(holdKey)) > 0 {
			empty := raw{}
			if err := stream.SendMsg(&empty); err != nil {
				return err
			}
			<-stream.Context().Done()
			return nil
		}
		message := raw(reply)
		for i := 0; i < *repeat; i++ {
			if err := stream.SendMsg(&message); err != nil {
				return err
			}
		}
		return nil
	}
	serve := func(network, address string, opts ...grpc.ServerOption) {
		lis, err := net.Listen(network, address)
		if err != nil {
			fail("%v", err)
		}
		if network == "tcp" {
			fmt.Fprintf(os.Stderr, "refclient gateway: port %d\n", lis.Addr().(*net.TCPAddr).Port)
		}
		opts = append(opts, grpc.CustomCodec(rawCodec{}), grpc.UnknownServiceHandler(handler))
		go grpc.NewServer(opts...).Serve(lis)
	}
	if *socket != "" {
		pair, err := tls.LoadX509KeyPair(*certs+"/gateway.crt", *certs+"/gateway.key")
		if err != nil {
			fail("%v", err)
		}
		caPEM, err := ioutil.ReadFile(*certs + "/box.crt")
		if err != nil {
			fail("%v", err)
		}
		clients := x509.NewCertPool()
		clients.AppendCertsFromPEM(caPEM)
		os.Remove(*socket)
		serve("unix", *socket, grpc.Creds(credentials.NewTLS(&tls.Config{
			Certificates: []tls.Certificate{pair},
			ClientCAs:    clients,
			ClientAuth:   tls.RequireAndVerifyClientCert,
		})))
	}
	if *tcp != "" {
		serve("tcp", *tcp)
	}
	select {}
}

func median(v []float64) float64 {
	s := append([]float64(nil), v...)
	sort.Float64s(s)
	if len(s)%2 == 1 {
		return s[len(s)/2]
	}
	return (s[len(s)/2-1] + s[len(s)/2]) / 2
}

func pair(args []string) {
	fs := flag.NewFlagSet("pair", flag.ExitOnError)
	runs := fs.Int("runs", 30, "runs of each")
	warmup := fs.Int("warmup", 3, "untimed runs of each first")
	a := fs.String("a", "", "command A")
	b := fs.String("b", "", "command B")
	fs.Parse(args)
	cmds := [][]string{strings.Fields(*a), strings.Fields(*b)}
	wall := [2][]float64{}
	rss := [2][]float64{}
	for i := 0; i < *warmup+*runs; i++ {
		for j, argv := range cmds {
			cmd := exec.Command(argv[0], argv[1:]...)
			cmd.Stdout, cmd.Stderr = os.Stdout, os.Stderr
			t0 := time.Now()
			err := cmd.Run()
			d := time.Since(t0)
			if err != nil {
				fail("%s: %v", argv[0], err)
			}
			if i < *warmup {
				continue
			}
			wall[j] = append(wall[j], float64(d.Microseconds())/1000)
			rss[j] = append(rss[j], float64(cmd.ProcessState.SysUsage().(*syscall.Rusage).Maxrss))
		}
	}
	for j, name := range []string{"A", "B"} {
		sort.Float64s(wall[j])
		fmt.Printf("%s wall_ms median %.2f min %.2f max %.2f  peak_rss_kib median %.0f\n", name,
			median(wall[j]), wall[j][0], wall[j][len(wall[j])-1], median(rss[j]))
	}
	fmt.Printf("A/B wall median %.2f  rss %.2f\n", median(wall[0])/median(wall[1]), median(rss[0])/median(rss[1]))
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: refclient oneshot|unary|stream|streams|gateway|pair [flags]")
	}
	switch os.Args[1] {
	case "oneshot":
		oneshot(os.Args[2:])
	case "unary":
		unary(os.Args[2:])
	case "stream":
		stream(os.Args[2:])
	case "streams":
		streams(os.Args[2:])
	case "gateway":
		gateway(os.Args[2:])
	case "pair":
		pair(os.Args[2:])
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
